#include "src/agent/clock.hpp"

#include <thread>

namespace quarn_desktop::agent {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: detached runner threads may still sleep on it at exit.
  static auto* clock = new SystemClock();
  return *clock;
}

}  // namespace quarn_desktop::agent
