#pragma once
// The entry into the real host: start-up creates the platform, hands it the
// managed state and the handlers, then runs its event loop.
#include <memory>

#include "host/app.hpp"

namespace quarn_desktop::host {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual App& app() = 0;
  // Builds the application from `context`, creates its configured windows,
  // runs `handlers.setup` and then the event loop. Returns the exit code.
  virtual int run(const context::AppContext& context, Handlers handlers) = 0;
};

// Defined by the host implementation linked into the executable.
std::unique_ptr<Platform> create_platform();

}  // namespace quarn_desktop::host
