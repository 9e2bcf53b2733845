#pragma once
// Counting this process's threads, for tests that check none is left behind.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace quarn_desktop::testing {

// The threads /proc lists for this process now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count once joined threads have left: the kernel wakes the joiner
// before it removes the thread, so one can be listed a moment longer. Waits
// while more than `expected` are listed, at most a minute; then what is left.
inline std::size_t thread_count_after_join(std::size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::size_t n = thread_count();
  while (n > expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

}  // namespace quarn_desktop::testing
