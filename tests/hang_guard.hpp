#pragma once
// Waiting in tests for what must come. A wait gives up only after a minute,
// which nothing but a hang takes, however busy the machine or slow the
// sanitizers; what must not come is never waited for this way.
#include <chrono>
#include <thread>

namespace quarn_desktop::testing {

inline constexpr std::chrono::milliseconds kHang = std::chrono::minutes(1);

// Polls `done` until it holds: false once kHang has gone by.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quarn_desktop::testing
