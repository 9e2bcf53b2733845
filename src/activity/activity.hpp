#pragma once
// Activity estimates: the record, its three commands and the sampler loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/activity/activity_probe.hpp"
#include "src/activity/activity_state.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::activity {

inline constexpr std::chrono::seconds kSamplingPeriod{15};
inline constexpr std::uint64_t kLongestCountedTickSeconds = 45;
inline constexpr std::uint32_t kIdleThresholdMs = 60'000;  // idle when above
inline constexpr std::size_t kMostExcludedEntries = 100;
inline constexpr std::size_t kMostExcludedEntryChars = 100;

inline constexpr std::string_view kUnavailableText = "Activity is unavailable";
inline constexpr std::string_view kUnsupportedText = "Activity estimates are available on Windows only";

// The sampler's time: a monotonic clock and the sleep between ticks.
class ActivityClock {
 public:
  virtual ~ActivityClock() = default;
  virtual std::chrono::steady_clock::duration now() = 0;
  // Sleeps `period`. False ends the sampler (the program's clock never does).
  virtual bool sleep(std::chrono::steady_clock::duration period) = 0;
};

// std::chrono::steady_clock and a plain sleep.
class SteadyActivityClock : public ActivityClock {
 public:
  std::chrono::steady_clock::duration now() override;
  bool sleep(std::chrono::steady_clock::duration period) override;
};

// A fresh record: counting off, counters 0, startedAt now (milliseconds since
// 1970; 0 when the system clock reads an earlier time).
ActivityStatus new_activity(bool supported);

// The state for a process whose desktop is sampled by `probe` (none: not
// supported).
std::shared_ptr<ActivityState> new_activity_state(ActivityProbe* probe);

// The first 100 entries, each cut to its first 100 characters.
std::vector<std::string> clean_excluded_list(std::vector<std::string> entries);

// The lower-cased file name of a program image path.
std::string program_name(std::string_view image_path);

using ActivityOutcome = std::expected<ActivityStatus, std::string>;

ActivityOutcome run_activity_status(ActivityState& state);
ActivityOutcome run_activity_configure(ActivityState& state, bool enabled, std::vector<std::string> excluded);
ActivityOutcome run_activity_clear(ActivityState& state);

// The record's JSON form, keys in field order.
support::Json activity_status_json(const ActivityStatus& status);
// A command's outcome as its answer: the record's JSON form or the error text.
std::expected<support::Json, std::string> answer_activity_status(const ActivityOutcome& outcome);

// Samples every 15 seconds for the life of the process. Returns when the
// record's lock is found poisoned, when `clock.sleep` says stop, at once when
// there is nothing to sample (no probe, or it is unsupported), and after an
// internal error, which leaves the lock poisoned.
void run_activity_sampler(std::shared_ptr<ActivityState> state, std::shared_ptr<ActivityProbe> probe,
                          std::shared_ptr<ActivityClock> clock);

}  // namespace quarn_desktop::activity
