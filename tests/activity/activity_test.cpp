// The sampler's tick rules, run against a scripted desktop and clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "src/activity/activity.hpp"

namespace quarn_desktop::activity {
namespace {

using namespace std::chrono_literals;

// What the desktop looks like during one tick.
struct Tick {
  // The time the scripted clock moves on during the sleep before this tick; the table cases use it
  // to test the 45-second edge and a clock that runs backwards.
  std::chrono::milliseconds length = 15s;
  std::optional<std::string> program = "/usr/bin/editor";
  std::optional<std::uint32_t> idle_ms = 1'000;
  // Runs on the shared state before the probe shows this tick, so a configure call here lands
  // between two samples.
  std::function<void(ActivityState&)> before = {};  // runs while the sampler sleeps
};

class ScriptedProbe : public ActivityProbe {
 public:
  bool supported() override { return true; }
  std::optional<std::string> foreground_program_path() override {
    ++calls;
    // The text "throw" makes the probe fail in the middle of a tick, which
    // FailureMidTickPoisonsAndEndsIt relies on.
    if (current.program == "throw") throw std::runtime_error("probe failed");
    return current.program;
  }
  std::optional<std::uint32_t> idle_milliseconds() override { return current.idle_ms; }
  Tick current;
  int calls = 0;
};

// Each sleep moves time on by the next tick's length and sets the desktop up;
// the sampler stops when the script runs out.
class ScriptedClock : public ActivityClock {
 public:
  ScriptedClock(ActivityState& state, ScriptedProbe& probe, std::deque<Tick> ticks)
      : state_(state), probe_(probe), ticks_(std::move(ticks)) {}
  std::chrono::steady_clock::duration now() override { return now_; }
  bool sleep(std::chrono::steady_clock::duration period) override {
    // Every sleep the sampler asks for must be exactly 15 seconds, whatever length the script
    // gives the tick.
    EXPECT_EQ(period, 15s);
    // Returning false is how the sampler is told to stop; it is the only way run_script's call
    // returns with the script used up.
    if (ticks_.empty()) return false;
    Tick next = std::move(ticks_.front());
    ticks_.pop_front();
    now_ += next.length;
    if (next.before) next.before(state_);
    probe_.current = std::move(next);
    return true;
  }

 private:
  ActivityState& state_;
  ScriptedProbe& probe_;
  std::deque<Tick> ticks_;
  // Starts far from zero, so a sampler that treats time zero as special would be caught.
  std::chrono::steady_clock::duration now_ = 1000h;
};

struct Counts {
  std::uint64_t active = 0, idle = 0, switches = 0, samples = 0;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{active " << c.active << ", idle " << c.idle << ", switches " << c.switches << ", samples " << c.samples
      << "}";
}

struct TickCase {
  std::string name;
  std::vector<std::string> excluded;
  std::vector<Tick> ticks;
  Counts expected;
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<ActivityState> enabled_state(std::vector<std::string> excluded = {}) {
  auto state = std::make_shared<ActivityState>(new_activity(true));
  EXPECT_TRUE(run_activity_configure(*state, true, std::move(excluded)));
  return state;
}

Counts run_script(const std::shared_ptr<ActivityState>& state, std::vector<Tick> ticks,
                  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>()) {
  auto clock = std::make_shared<ScriptedClock>(*state, *probe, std::deque<Tick>(ticks.begin(), ticks.end()));
  run_activity_sampler(state, probe, clock);
  auto status = run_activity_status(*state);
  // A failed status read gives all-zero counts, which fails any case that expected some.
  if (!status) return {};
  return {status->active_seconds, status->idle_seconds, status->switches, status->samples};
}

// Idle defaults to one second, well under the 60-second edge, so a program tick counts as active.
Tick program(std::string path, std::uint32_t idle_ms = 1'000) { return Tick{15s, std::move(path), idle_ms}; }
Tick length(std::chrono::milliseconds ms) { return Tick{ms}; }
auto set_enabled(bool on) {
  return [on](ActivityState& s) { ASSERT_TRUE(run_activity_configure(s, on, {})); };
}

class TickTable : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickTable, Counts) {
  const auto& c = GetParam();
  EXPECT_EQ(run_script(enabled_state(c.excluded), c.ticks), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sampler, TickTable,
    ::testing::Values(
        TickCase{"ActiveTicksAddTheirLength", {}, {program("/a"), program("/a")}, {30, 0, 0, 2}},
        TickCase{"IdleAtTheEdgeIsActive", {}, {program("/a", 60'000)}, {15, 0, 0, 1}},
        TickCase{"IdleAboveTheEdgeIsIdle", {}, {program("/a", 60'001)}, {0, 15, 0, 1}},
        TickCase{"FortyFiveSecondsCount", {}, {length(45s)}, {45, 0, 0, 1}},
        TickCase{"FractionsAreDropped", {}, {length(45'999ms), length(14'999ms)}, {59, 0, 0, 2}},
        TickCase{"FortySixSecondsCountNothing", {}, {length(46s)}, {0, 0, 0, 0}},
        TickCase{"BackwardsClockCountsZero", {}, {length(-5s)}, {0, 0, 0, 1}},
        TickCase{"SwitchesABA", {}, {program("/a"), program("/b"), program("/a")}, {45, 0, 2, 3}},
        TickCase{"SameProgramNoSwitch", {}, {program("/x/A"), program("/y/a")}, {30, 0, 0, 2}},
        TickCase{"IdleForgetsProgram", {}, {program("/a"), program("/a", 70'000), program("/b")}, {30, 15, 0, 3}},
        TickCase{"NoWindowKeepsProgram",
                 {},
                 {program("/a"), Tick{15s, std::nullopt}, program("/b")},
                 {30, 0, 1, 2}},
        TickCase{"NoIdleTimeKeepsProgram",
                 {},
                 {program("/a"), Tick{15s, "/c", std::nullopt}, program("/b")},
                 {30, 0, 1, 2}},
        TickCase{"LateTickForgetsProgram", {}, {program("/a"), Tick{46s, "/a"}, program("/b")}, {30, 0, 0, 2}},
        TickCase{"ExcludedCountsNothingEvenIdle",
                 {"CHROME"},
                 {Tick{15s, "/opt/chrome", 90'000}, Tick{15s, "/opt/Chrome", 0}},
                 {0, 0, 0, 0}},
        TickCase{"ExcludedForgetsProgram",
                 {"chrome"},
                 {program("/a"), program("/opt/chrome"), program("/b")},
                 {30, 0, 0, 2}},
        TickCase{"FolderEntryNeverMatches", {"/opt/chrome"}, {program("/opt/chrome")}, {15, 0, 0, 1}},
        TickCase{"CapitalNonAsciiEntryNeverMatches", {"Émacs"}, {program("/usr/bin/Émacs")}, {15, 0, 0, 1}},
        TickCase{"LowerNonAsciiEntryMatches", {"émacs"}, {program("/usr/bin/Émacs")}, {0, 0, 0, 0}},
        TickCase{"LongerEntryNeverMatches", {"chrome "}, {program("/opt/chrome")}, {15, 0, 0, 1}},
        TickCase{"DisabledTickForgetsProgram",
                 {},
                 {program("/a"), Tick{15s, "/a", 0, set_enabled(false)}, Tick{15s, "/b", 0, set_enabled(true)}},
                 {30, 0, 0, 2}},
        TickCase{"OffAndOnBetweenTicksKeepsProgram",
                 {},
                 {program("/a"), Tick{15s, "/b", 0,
                                      [](ActivityState& s) {
                                        // Turning off and on again before the next tick leaves the
                                        // remembered "/a" in place, so "/b" counts as a switch.
                                        set_enabled(false)(s);
                                        set_enabled(true)(s);
                                      }}},
                 {30, 0, 1, 2}}),
    [](const auto& info) { return info.param.name; });

TEST(Sampler, CountsNothingWhileOff) {
  auto state = std::make_shared<ActivityState>(new_activity(true));
  auto probe = std::make_shared<ScriptedProbe>();
  EXPECT_EQ(run_script(state, {program("/a"), program("/b")}, probe), Counts{});
  // The state from new_activity is never configured on, so every tick is disabled.
  EXPECT_EQ(probe->calls, 0);  // a disabled tick never looks at the desktop
}

TEST(Sampler, PoisonedLockEndsTheSampler) {
  auto state = enabled_state();
  try {
    // Throwing while this guard is held poisons the record lock.
    auto guard = state->record.lock();
    ASSERT_TRUE(guard);
    (*guard)->samples = 99;
    throw std::runtime_error("abandoned mid-update");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->record.poisoned());
  auto probe = std::make_shared<ScriptedProbe>();
  std::deque<Tick> ticks{program("/a"), program("/b")};
  auto clock = std::make_shared<ScriptedClock>(*state, *probe, ticks);
  run_activity_sampler(state, probe, clock);
  EXPECT_EQ(probe->calls, 0);
  // It returned after its first tick, not when the script ran out.
  EXPECT_EQ(probe->current.program, "/a");
}

TEST(Sampler, FailureMidTickPoisonsAndEndsIt) {
  auto state = enabled_state();
  auto probe = std::make_shared<ScriptedProbe>();
  std::deque<Tick> ticks{program("/a"), Tick{15s, "throw"}, program("/b")};
  auto clock = std::make_shared<ScriptedClock>(*state, *probe, ticks);
  run_activity_sampler(state, probe, clock);  // does not throw
  EXPECT_TRUE(state->record.poisoned());
  EXPECT_EQ(probe->current.program, "throw");
  // Once the lock is poisoned, reading, configuring and clearing all answer the same error text.
  for (auto outcome : {run_activity_status(*state), run_activity_configure(*state, false, {"a"}),
                       run_activity_clear(*state)}) {
    EXPECT_EQ(outcome.error(), "Activity is unavailable");
  }
}

TEST(Sampler, NothingToSampleWithoutAProbe) {
  auto state = std::make_shared<ActivityState>(new_activity(false));
  auto probe = std::make_shared<ScriptedProbe>();
  auto clock = std::make_shared<ScriptedClock>(*state, *probe, std::deque<Tick>{program("/a")});
  // With no probe the sampler returns without sleeping, and a state built without a probe reports
  // itself unsupported.
  run_activity_sampler(state, nullptr, clock);  // returns at once
  EXPECT_FALSE(new_activity_state(nullptr)->record.lock().value()->supported);
  EXPECT_TRUE(new_activity_state(probe.get())->record.lock().value()->supported);
}

TEST(ProgramName, TakesTheLowerCasedFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/lib/firefox/Firefox", "firefox"},
      {"Code", "code"},
      {"/opt/app/", ""},
      {"C:\\Apps\\X.EXE", "c:\\apps\\x.exe"},  // a backslash is an ordinary character here
      {"/opt/ΟΔΟΣ", "οδος"},                   // final sigma
      {"/opt/ΣΑΣ ΣΑΣ", "σας σας"},
      {"/opt/İx", "i̇x"},                      // full mapping: two code points
      {"/opt/a\xFF", "a\xEF\xBF\xBD"},          // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(program_name(path), name) << path;
}

TEST(CleanExcludedList, KeepsFirstHundredEntriesOfHundredChars) {
  std::vector<std::string> many;
  // Of 150 entries only the first 100 are kept, in order.
  for (int i = 0; i < 150; ++i) many.push_back("p" + std::to_string(i));
  auto kept = clean_excluded_list(many);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "p0");
  EXPECT_EQ(kept.back(), "p99");

  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "€";
  // Entries are cut at 100 characters, not bytes: 100 "€" signs (300 bytes) stay whole and a 101st
  // is dropped. Empty and space-padded entries are kept as given.
  auto cut = clean_excluded_list({std::string(120, 'x'), three_byte, three_byte + "€", "", "", " A "});
  EXPECT_EQ(cut, (std::vector<std::string>{std::string(100, 'x'), three_byte, three_byte, "", "", " A "}));
}

TEST(ActivityJson, KeysInFieldOrder) {
  ActivityStatus status;
  status.started_at = 0;
  EXPECT_EQ(activity_status_json(status).dump(),
            R"({"supported":true,"enabled":false,"startedAt":0,"activeSeconds":0,"idleSeconds":0,)"
            R"("switches":0,"samples":0,"excluded":[]})");
  // Positional order: supported, enabled, startedAt, activeSeconds, idleSeconds, switches,
  // samples, excluded; the JSON keys come out in that same order.
  status = {false, true, 1'700'000'000'123, 1, 2, 3, 4, {"a\"b", "é"}};
  EXPECT_EQ(activity_status_json(status).dump(),
            R"({"supported":false,"enabled":true,"startedAt":1700000000123,"activeSeconds":1,"idleSeconds":2,)"
            R"("switches":3,"samples":4,"excluded":["a\"b","é"]})");
}

}  // namespace
}  // namespace quarn_desktop::activity
