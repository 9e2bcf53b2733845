// The shell's own commands: activity estimates and the close choice.
#include "src/activity/activity.hpp"
#include "src/lib/close_choice.hpp"
#include "src/lib/dispatcher.hpp"

namespace quarn_desktop::lib {
namespace {

using activity::ActivityState;

CommandResult activity_status(CommandArgs& args) {
  auto state = args.state<ActivityState>();
  if (!state) return std::unexpected(state.error());
  return activity::answer_activity_status(activity::run_activity_status(**state));
}

CommandResult activity_configure(CommandArgs& args) {
  auto state = args.state<ActivityState>();
  if (!state) return std::unexpected(state.error());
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

CommandResult close_behavior_get(CommandArgs& args) {
  return support::Json(std::string(close_choice_name(load_close_choice(args.app()))));
}

CommandResult close_behavior_set(CommandArgs& args) {
  auto choice = args.record<CloseChoice>("choice", read_close_choice);
  if (!choice) return std::unexpected(choice.error());
  auto saved = save_close_choice(args.app(), *choice);
  if (!saved) return std::unexpected(saved.error());
  return nullptr;
}

constexpr Route kShellRoutes[] = {
    {"activity_status", activity_status},
    {"activity_configure", activity_configure},
    {"activity_clear", activity_clear},
    {"close_behavior_get", close_behavior_get},
    {"close_behavior_set", close_behavior_set},
};

}  // namespace

std::span<const Route> shell_routes() { return kShellRoutes; }

}  // namespace quarn_desktop::lib
