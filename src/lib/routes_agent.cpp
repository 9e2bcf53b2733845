// The agent commands: each route takes its arguments in order and calls the
// agent's body.
#include "src/agent/agent_commands.hpp"
#include "src/agent/agent_state.hpp"
#include "src/agent/runner.hpp"
#include "src/lib/dispatcher.hpp"

namespace quarn_desktop::lib {
namespace {

// Every agent handler fetches the managed AgentState first, so a missing state is reported before
// any argument is read.
CommandResult agent_status(CommandArgs& args) {
  auto state = args.state<agent::AgentState>();
  if (!state) return std::unexpected(state.error());
  return agent::run_agent_status(**state);
}

CommandResult agent_configure(CommandArgs& args) {
  auto state = args.state<agent::AgentState>();
  if (!state) return std::unexpected(state.error());
  // The "payload" argument is decoded with the agent's own payload decoder; a decoding error is
  // returned as is.
  auto payload = args.record<agent::ConfigurePayload>("payload", agent::decode_configure_payload);
  if (!payload) return std::unexpected(payload.error());
  return agent::run_agent_configure(**state, *payload);
}

CommandResult agent_start(CommandArgs& args) {
  auto state = args.state<agent::AgentState>();
  if (!state) return std::unexpected(state.error());
  return agent::run_agent_start(**state);
}

CommandResult agent_stop(CommandArgs& args) {
  auto state = args.state<agent::AgentState>();
  if (!state) return std::unexpected(state.error());
  return agent::run_agent_stop(**state);
}

// Status runs in the agent_reads lane, and start, stop and configure run in agent_changes; the
// third field is false for all four.
constexpr Route kAgentRoutes[] = {
    {"agent_status", agent_status, false, agent_reads},
    {"agent_start", agent_start, false, agent_changes},
    {"agent_stop", agent_stop, false, agent_changes},
    {"agent_configure", agent_configure, false, agent_changes},
};

}  // namespace

// Exposes the table above to the dispatcher.
std::span<const Route> agent_routes() { return kAgentRoutes; }

}  // namespace quarn_desktop::lib
