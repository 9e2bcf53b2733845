#include "src/lib/dispatcher.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

namespace quarn_desktop::lib {
namespace {

const Route* find_in(std::span<const Route> routes, std::string_view name) {
  for (const auto& route : routes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

void answer(host::Invoke& call, const CommandResult& result) {
  if (result) {
    call.responder.resolve(*result);
  } else {
    call.responder.reject(result.error());
  }
}

CommandResult failure(const host::Invoke& call, const std::exception& e) {
  return std::unexpected(std::string("command ") + call.command + " failed: " + e.what());
}

using Clock = std::chrono::steady_clock;

// QUARN_COMMAND_TIMES=1 prints, for each command, the time from its arrival
// to its answer as JSON text; the benchmarks compare it with what pages see.
bool command_times_wanted() {
  static const bool wanted = std::getenv("QUARN_COMMAND_TIMES") != nullptr;
  return wanted;
}

// Runs the body and answers the call exactly once. A body that throws still
// answers, so no call is left open and nothing escapes into the host's event
// loop.
void run_and_answer(host::Invoke& call, CommandArgs& args, const Route& route, Clock::time_point arrived) {
  CommandResult result;
  try {
    result = route.run(args);
  } catch (const std::exception& e) {
    result = failure(call, e);
  }
  answer(call, result);
  if (command_times_wanted()) {
    std::fprintf(stderr, "quarn: command %s answered in %.3f ms\n", call.command.c_str(),
                 std::chrono::duration<double, std::milli>(Clock::now() - arrived).count());
  }
}

// A call that leaves the main thread, with the arguments taken from it.
struct OwnedCall {
  explicit OwnedCall(host::Invoke&& taken) : call(std::move(taken)) {}
  host::Invoke call;
  std::optional<CommandArgs> args;
};

bool dispatch(const Route* route, host::App& app, host::Invoke& call) {
  if (route == nullptr) return false;
  const Clock::time_point arrived = Clock::now();
  if (route->async) {
    // The task owns the whole call, its answer channel included; arguments
    // are taken there. Should the host drop the task, the responder answers
    // an error when it is destroyed.
    auto owned = std::make_shared<OwnedCall>(std::move(call));
    app.spawn_task([&app, owned, route, arrived] {
      try {
        owned->args.emplace(app, owned->call);
      } catch (const std::exception& e) {
        answer(owned->call, failure(owned->call, e));
        return;
      }
      run_and_answer(owned->call, *owned->args, *route, arrived);
    });
    return true;
  }
  if (!route->lanes) {
    std::optional<CommandArgs> args;
    try {
      args.emplace(app, call);
    } catch (const std::exception& e) {
      answer(call, failure(call, e));
      return true;
    }
    run_and_answer(call, *args, *route, arrived);
    return true;
  }
  // The arguments are read here, as they name the lanes; the body runs on
  // the worker with them.
  auto owned = std::make_shared<OwnedCall>(std::move(call));
  Lanes lanes;
  try {
    owned->args.emplace(app, owned->call);
    lanes = route->lanes(*owned->args);
  } catch (const std::exception& e) {
    answer(owned->call, failure(owned->call, e));
    return true;
  }
  command_lanes(app)->submit(std::move(lanes),
                             [owned, route, arrived] { run_and_answer(owned->call, *owned->args, *route, arrived); });
  return true;
}

Lanes vault_lanes(CommandArgs& args, bool write) {
  auto root = args.string("root");
  if (!root) return {};
  return {vault_lane(*root, write)};
}

}  // namespace

const Route* find_route(std::string_view name) {
  for (auto table : {shell_routes(), vault_routes(), agent_routes()}) {
    if (const Route* route = find_in(table, name)) return route;
  }
  return nullptr;
}

bool invoke_handler(host::App& app, host::Invoke& call) { return dispatch(find_route(call.command), app, call); }

bool invoke_routes(std::span<const Route> routes, host::App& app, host::Invoke& call) {
  return dispatch(find_in(routes, call.command), app, call);
}

Lanes vault_reads(CommandArgs& args) { return vault_lanes(args, false); }
Lanes vault_changes(CommandArgs& args) { return vault_lanes(args, true); }
Lanes agent_reads(CommandArgs&) { return {Lane{std::string(kAgentLane), false}}; }
Lanes agent_changes(CommandArgs&) { return {Lane{std::string(kAgentLane), true}}; }
Lanes close_choice_reads(CommandArgs&) { return {Lane{std::string(kCloseChoiceLane), false}}; }
Lanes close_choice_changes(CommandArgs&) { return {Lane{std::string(kCloseChoiceLane), true}}; }
Lanes no_lanes(CommandArgs&) { return {}; }

}  // namespace quarn_desktop::lib
