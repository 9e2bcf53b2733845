#pragma once
// How work grows with its input, for tests that guard against quadratic
// faults on a machine of any speed and load: the same work on two sizes in
// one run, compared by the CPU time this thread spends on each. A ratio does
// not depend on the machine's speed, and CPU time leaves out the time the
// thread waited for a core.
#include <time.h>

#include <algorithm>
#include <chrono>

namespace quarn_desktop::testing {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How many times as much CPU time `large()` takes as `small()`: the least of
// `runs` runs of each, taken in turn, so that neither side carries a page
// fault storm or a neighbour's burst alone.
template <class Small, class Large>
double cpu_time_ratio(Small&& small, Large&& large, int runs = 3) {
  auto least_small = std::chrono::nanoseconds::max();
  auto least_large = std::chrono::nanoseconds::max();
  for (int i = 0; i < runs; ++i) {
    auto start = thread_cpu_time();
    small();
    least_small = std::min(least_small, thread_cpu_time() - start);
    start = thread_cpu_time();
    large();
    least_large = std::min(least_large, thread_cpu_time() - start);
  }
  // Never a division by zero, though a small side too quick to see is a
  // size chosen too small.
  least_small = std::max(least_small, std::chrono::nanoseconds(1));
  return static_cast<double>(least_large.count()) / static_cast<double>(least_small.count());
}

}  // namespace quarn_desktop::testing
