#pragma once
// The runner's one source of time for waits a test would otherwise sit
// through (retry waits, keep-alive, poll period).
#include <chrono>

namespace quarn_desktop::agent {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and real sleeps.
Clock& system_clock();

}  // namespace quarn_desktop::agent
