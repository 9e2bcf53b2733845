#pragma once
// The activity record and its shared, lock-guarded home.
#include <cstdint>
#include <string>
#include <vector>

#include "src/support/poisonable_mutex.hpp"

namespace quarn_desktop::activity {

// Fields in the order of their JSON keys.
struct ActivityStatus {
  bool supported = true;
  bool enabled = false;
  std::uint64_t started_at = 0;  // milliseconds since 1970
  std::uint64_t active_seconds = 0;
  std::uint64_t idle_seconds = 0;
  std::uint64_t switches = 0;
  std::uint64_t samples = 0;
  std::vector<std::string> excluded;

  bool operator==(const ActivityStatus&) const = default;
};

// Shared by the host (for the three commands) and the sampler thread, each
// through its own std::shared_ptr. The sampler holds the lock for a whole
// tick.
struct ActivityState {
  explicit ActivityState(ActivityStatus fresh) : record(std::move(fresh)) {}
  support::PoisonableMutex<ActivityStatus> record;
};

}  // namespace quarn_desktop::activity
