// The shell's own commands: activity estimates, the close choice and close
// decisions, and overlay windows.
#include "src/activity/activity.hpp"
#include "src/lib/close_choice.hpp"
#include "src/lib/close_requests.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/overlays.hpp"

namespace quarn_desktop::lib {
namespace {

using activity::ActivityState;

// All three activity handlers pass the status they get back through answer_activity_status to
// build the reply.
CommandResult activity_status(CommandArgs& args) {
  auto state = args.state<ActivityState>();
  if (!state) return std::unexpected(state.error());
  return activity::answer_activity_status(activity::run_activity_status(**state));
}

CommandResult activity_configure(CommandArgs& args) {
  auto state = args.state<ActivityState>();
  if (!state) return std::unexpected(state.error());
  // Arguments are read in order, so when both "enabled" and "excluded" are bad, only the error for
  // "enabled" is returned.
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto excluded = args.string_list("excluded");
  if (!excluded) return std::unexpected(excluded.error());
  return activity::answer_activity_status(activity::run_activity_configure(**state, *enabled, std::move(*excluded)));
}

CommandResult activity_clear(CommandArgs& args) {
  auto state = args.state<ActivityState>();
  if (!state) return std::unexpected(state.error());
  return activity::answer_activity_status(activity::run_activity_clear(**state));
}

// This handler has no failure path: it replies with the name of the saved choice as a JSON string.
CommandResult close_behavior_get(CommandArgs& args) {
  return support::Json(std::string(close_choice_name(load_close_choice(args.app()))));
}

CommandResult close_behavior_set(CommandArgs& args) {
  // "choice" is decoded with read_close_choice before anything is saved.
  auto choice = args.record<CloseChoice>("choice", read_close_choice);
  if (!choice) return std::unexpected(choice.error());
  auto saved = save_close_choice(args.app(), *choice);
  if (!saved) return std::unexpected(saved.error());
  // A nullptr return means the reply is JSON null.
  return nullptr;
}

// It takes no arguments and always replies with null.
CommandResult close_ui_ready(CommandArgs&) {
  run_close_ui_ready();
  return nullptr;
}

CommandResult close_decide(CommandArgs& args) {
  // The calling window is passed on as is, before the arguments are checked.
  host::WindowPtr caller = args.window();
  auto action = args.record<CloseAction>("action", read_close_action);
  if (!action) return std::unexpected(action.error());
  auto remember = args.boolean("remember");
  if (!remember) return std::unexpected(remember.error());
  auto done = run_close_decide(args.app(), caller, *action, *remember);
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

// Turns a body's void success into a null reply, and forwards any error text.
CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

CommandResult overlay_open(CommandArgs& args) {
  // "spec" is decoded with read_overlay_open, so an invalid record is rejected before any window
  // is looked up.
  auto spec = args.record<OverlayOpen>("spec", read_overlay_open);
  if (!spec) return std::unexpected(spec.error());
  return null_or_error(run_overlay_open(args.app(), *spec));
}

// The body is a template argument, so one handler serves close, hide and show, each binding its
// own function at compile time.
template <std::expected<void, std::string> (*Body)(host::App&, const std::string&)>
CommandResult overlay_by_label(CommandArgs& args) {
  auto label = args.string("label");
  if (!label) return std::unexpected(label.error());
  return null_or_error(Body(args.app(), *label));
}

// "label" is read before "pinned", so a bad label is the error that gets returned.
CommandResult overlay_set_pinned(CommandArgs& args) {
  auto label = args.string("label");
  if (!label) return std::unexpected(label.error());
  auto pinned = args.boolean("pinned");
  if (!pinned) return std::unexpected(pinned.error());
  return null_or_error(run_overlay_set_pinned(args.app(), *label, *pinned));
}

// Entries that give only a name and a handler leave the remaining fields at the Route's defaults.
constexpr Route kShellRoutes[] = {
    {"activity_status", activity_status},
    {"activity_configure", activity_configure},
    {"activity_clear", activity_clear},
    {"close_behavior_get", close_behavior_get, false, close_choice_reads},
    {"close_behavior_set", close_behavior_set, false, close_choice_changes},
    {"close_ui_ready", close_ui_ready},
    // It may remember the choice; its window requests are the host's to carry
    // out on the main loop, from any thread.
    {"close_decide", close_decide, false, close_choice_changes},
    {"overlay_open", overlay_open},
    {"overlay_close", overlay_by_label<run_overlay_close>},
    {"overlay_hide", overlay_by_label<run_overlay_hide>},
    {"overlay_show", overlay_by_label<run_overlay_show>},
    {"overlay_set_pinned", overlay_set_pinned},
};

}  // namespace

// Exposes the table above to the dispatcher.
std::span<const Route> shell_routes() { return kShellRoutes; }

}  // namespace quarn_desktop::lib
