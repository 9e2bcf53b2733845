#pragma once
// The entry into the real host: start-up creates the platform, hands it the
// managed state and the handlers, then runs its event loop.
#include <memory>

#include "host/app.hpp"
#include "host/app_config.hpp"

namespace quarn_desktop::activity {
class ActivityProbe;
}

namespace quarn_desktop::host {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual App& app() = 0;
  // Builds the application from `config`, creates its configured windows when
  // the loop becomes ready, runs `handlers.setup` and then the event loop.
  // Returns the exit code: the one given to App::exit, 0 when the last window
  // closed, 101 when creating a window or the setup step failed (reported on
  // standard error).
  virtual int run(AppConfig config, Handlers handlers) = 0;
  // What the activity sampler asks about the desktop (foreground program,
  // idle time); none when this desktop cannot be sampled.
  virtual std::shared_ptr<activity::ActivityProbe> activity_probe() = 0;
};

// Defined by the host implementation linked into the executable. None when
// the platform cannot start (no display): the error says why.
Result<std::unique_ptr<Platform>> create_platform();

}  // namespace quarn_desktop::host
