#pragma once
// The command dispatcher: the one place where the page's commands are named.
// It matches the name exactly, lets the route take its arguments and run its
// body, and gives the call its one answer.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/invoke.hpp"
#include "src/lib/command_args.hpp"
#include "src/lib/command_lanes.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::lib {

// Success value, or the error text the page's call fails with.
using CommandResult = std::expected<support::Json, std::string>;

struct Route {
  std::string_view name;
  CommandResult (*run)(CommandArgs& args);
  // True only for vault_pick_folder: the whole call runs on a host task, so
  // the main thread goes on serving other calls while the picker is open.
  bool async = false;
  // What the body touches on the disk, in the keyring or on the network; the
  // body then runs on the ordered worker (command_lanes.hpp), in turn with
  // the calls that share a lane with it. Null: the body runs on the main
  // thread (window, event and overlay commands, which only ask the host).
  Lanes (*lanes)(CommandArgs& args) = nullptr;
};

// Lanes for routes: reading or changing one vault folder (the call's "root";
// none when the argument is missing, the body then fails on it), the
// runner's settings, the close-choice file, or nothing at all.
Lanes vault_reads(CommandArgs& args);
Lanes vault_changes(CommandArgs& args);
Lanes agent_reads(CommandArgs& args);
Lanes agent_changes(CommandArgs& args);
Lanes close_choice_reads(CommandArgs& args);
Lanes close_choice_changes(CommandArgs& args);
Lanes no_lanes(CommandArgs& args);

std::span<const Route> shell_routes();  // routes_shell.cpp
std::span<const Route> vault_routes();  // routes_vault.cpp
std::span<const Route> agent_routes();  // routes_agent.cpp

// The route of `name` (exact, case-sensitive), or nullptr.
const Route* find_route(std::string_view name);

// The host's command handler. False when the name is unknown: the call is then
// left unanswered for the host, which answers "Command {} not found".
bool invoke_handler(host::App& app, host::Invoke& call);

// invoke_handler over the given routes only.
bool invoke_routes(std::span<const Route> routes, host::App& app, host::Invoke& call);

}  // namespace quarn_desktop::lib
