#include "src/lib/dispatcher.hpp"

#include <exception>
#include <memory>

namespace quarn_desktop::lib {
namespace {

const Route* find_in(std::span<const Route> routes, std::string_view name) {
  for (const auto& route : routes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

// Takes the arguments, runs the body and answers the call exactly once. A
// body that throws still answers, so no call is left open and nothing
// escapes into the host's event loop.
void run_and_answer(host::App& app, host::Invoke& call, const Route& route) {
  CommandResult result;
  try {
    CommandArgs args(app, call);
    result = route.run(args);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string("command ") + call.command + " failed: " + e.what());
  }
  if (result) {
    call.responder.resolve(*result);
  } else {
    call.responder.reject(result.error());
  }
}

bool dispatch(const Route* route, host::App& app, host::Invoke& call) {
  if (route == nullptr) return false;
  if (route->async) {
    // The task owns the whole call, its answer channel included; arguments
    // are taken there. Should the host drop the task, the responder answers
    // an error when it is destroyed.
    auto owned = std::make_shared<host::Invoke>(std::move(call));
    app.spawn_task([&app, owned, route] { run_and_answer(app, *owned, *route); });
    return true;
  }
  run_and_answer(app, call, *route);
  return true;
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

}  // namespace quarn_desktop::lib
