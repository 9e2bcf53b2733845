/*
 * Keeps an activity record that a background sampler thread updates and that three page commands
 * read, configure and reset, all through the record's poisonable lock. run_activity_sampler wakes
 * once per sampling period, asks the probe for the foreground program and the idle time, and adds
 * the elapsed seconds to the active or the idle total. The commands copy the record out under the
 * same lock and answer an error text once the lock is poisoned.
 */
#include "src/activity/activity.hpp"

#include <exception>
#include <optional>
#include <thread>

#include "src/support/text.hpp"

namespace quarn_desktop::activity {

std::chrono::steady_clock::duration SteadyActivityClock::now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

// Always true, so with this clock the sampler stops only on a poisoned lock or an exception.
bool SteadyActivityClock::sleep(std::chrono::steady_clock::duration period) {
  std::this_thread::sleep_for(period);
  return true;
}

ActivityStatus new_activity(bool supported) {
  ActivityStatus fresh;
  fresh.supported = supported;
  // Wall-clock time, not the sampler's steady clock, because startedAt is reported as milliseconds
  // since 1970.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  fresh.started_at = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return fresh;
}

std::shared_ptr<ActivityState> new_activity_state(ActivityProbe* probe) {
  return std::make_shared<ActivityState>(new_activity(probe != nullptr && probe->supported()));
}

std::vector<std::string> clean_excluded_list(std::vector<std::string> entries) {
  // Example: 150 entries keep the first 100, and an entry of 250 characters keeps its first 100.
  if (entries.size() > kMostExcludedEntries) entries.resize(kMostExcludedEntries);
  for (auto& entry : entries) entry = support::take_chars(entry, kMostExcludedEntryChars);
  return entries;
}

std::string program_name(std::string_view image_path) {
  // Example: "/usr/lib/firefox/firefox" keeps "firefox"; a path without a slash is taken whole.
  auto slash = image_path.rfind('/');
  if (slash != std::string_view::npos) image_path.remove_prefix(slash + 1);
  // Invalid UTF-8 in a file name becomes U+FFFD here.
  return support::to_lower_full(image_path);
}

ActivityOutcome run_activity_status(ActivityState& state) {
  auto guard = state.record.lock();
  if (!guard) return std::unexpected(std::string(kUnavailableText));
  return **guard;
}

ActivityOutcome run_activity_configure(ActivityState& state, bool enabled, std::vector<std::string> excluded) {
  auto guard = state.record.lock();
  if (!guard) return std::unexpected(std::string(kUnavailableText));
  ActivityStatus& record = **guard;
  // Turning counting off is allowed on any desktop. Only enabling is refused where sampling is
  // unsupported, and the excluded list is then left as it was.
  if (enabled && !record.supported) return std::unexpected(std::string(kUnsupportedText));
  record.enabled = enabled;
  record.excluded = clean_excluded_list(std::move(excluded));
  return record;
}

ActivityOutcome run_activity_clear(ActivityState& state) {
  auto guard = state.record.lock();
  if (!guard) return std::unexpected(std::string(kUnavailableText));
  ActivityStatus& record = **guard;
  // Only supported survives: counting goes off, the counters and the excluded list empty, and
  // startedAt restarts at now.
  record = new_activity(record.supported);
  return record;
}

support::Json activity_status_json(const ActivityStatus& status) {
  return support::Json{
      {"supported", status.supported},   {"enabled", status.enabled},
      {"startedAt", status.started_at},  {"activeSeconds", status.active_seconds},
      {"idleSeconds", status.idle_seconds}, {"switches", status.switches},
      {"samples", status.samples},       {"excluded", status.excluded},
  };
}

std::expected<support::Json, std::string> answer_activity_status(const ActivityOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return activity_status_json(*outcome);
}

namespace {

bool is_excluded(const std::vector<std::string>& excluded, const std::string& name) {
  for (const auto& entry : excluded) {
    // Program names are already fully lower-cased, so this matters for the entries, which are
    // stored as given; only ASCII letters are folded.
    if (support::equals_ascii_ignore_case(entry, name)) return true;
  }
  return false;
}

void sample_forever(ActivityState& state, ActivityProbe& probe, ActivityClock& clock) {
  auto previous = clock.now();
  std::optional<std::string> remembered;  // the program of the previous active sample
  while (clock.sleep(kSamplingPeriod)) {
    auto now = clock.now();
    // Whole seconds, truncated, measured from the previous wake, so a late wake counts its real
    // length; with the 15-second period a tick is normally 15.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - previous).count();
    std::uint64_t tick = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    previous = now;

    // Held for the whole tick, probe calls included, so a command never sees
    // half a sample.
    auto guard = state.record.lock();
    if (!guard) return;
    ActivityStatus& record = **guard;
    // A tick longer than 45 seconds, e.g. 60 after a stalled sleep, counts nothing and forgets the
    // program so it cannot make a switch; the same holds while counting is off.
    if (tick > kLongestCountedTickSeconds || !record.enabled) {
      remembered.reset();
      continue;
    }
    // A tick that cannot see the foreground program or the idle time counts
    // nothing and keeps the remembered program.
    auto path = probe.foreground_program_path();
    if (!path) continue;
    std::string name = program_name(*path);
    auto idle = probe.idle_milliseconds();
    if (!idle) continue;
    if (is_excluded(record.excluded, name)) {
      remembered.reset();
      continue;
    }
    ++record.samples;
    // Idle above 60 seconds makes the whole tick idle and breaks the chain, so A, then idle, then
    // B counts no switch.
    if (*idle > kIdleThresholdMs) {
      record.idle_seconds += tick;
      remembered.reset();
    } else {
      record.active_seconds += tick;
      // A switch is two consecutive active samples of different programs: A then B adds one, A
      // then A adds none.
      if (remembered && *remembered != name) ++record.switches;
      remembered = std::move(name);
    }
  }
}

}  // namespace

void run_activity_sampler(std::shared_ptr<ActivityState> state, std::shared_ptr<ActivityProbe> probe,
                          std::shared_ptr<ActivityClock> clock) {
  if (!state || !probe || !clock || !probe->supported()) return;
  try {
    sample_forever(*state, *probe, *clock);
  } catch (const std::exception&) {
    // The guard poisoned the lock on the way out if the failure came mid-tick;
    // the commands then answer "Activity is unavailable". An exception must
    // not escape the thread: that would end the whole program.
  }
}

}  // namespace quarn_desktop::activity
