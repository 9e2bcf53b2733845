// The ordered worker under a queue: many reads of one folder submitted at
// once, as a page syncing a vault sends them. One run of one case prints one
// line of figures; bench/command_lanes.sh runs this build and an earlier one
// in turns and gives medians and ratios.
//   command_lanes_bench --case reads|behind|beside|two-lanes|one-lane [--jobs N] [--body-us U]
//                       [--events E] [--timeout-s S]
// reads:  N reads of one folder submitted at once.
// behind: the same N queued behind a lookup of that folder that hangs, then
//         let go; times are counted from the release.
// beside: while N reads drain, a read of another folder and a call on the
//         runner's lane; how long each waits to start.
// two-lanes: two lanes at their running limit, N reads that name both
//         waiting; then E room events, one lane's then the other's: a job
//         of that lane ends and another of it starts on the same thread.
//         Each event's cost is the time from the end of the one to the
//         start of the other (the end's planning under the worker's lock).
// one-lane: the same, with the N waiting reads naming one lane each.
// A build that has not submitted and run all within the timeout (default
// 120 s) is cut off there: the line says how far it got.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/testing/fake_app.hpp"
#include "src/lib/command_lanes.hpp"

namespace {

using namespace quarn_desktop;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Options {
  std::string name = "reads";
  int jobs = 2000;
  int body_us = 200;
  int events = 200;
  int timeout_s = 120;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--case") o.name = argv[i + 1];
    else if (flag == "--jobs") o.jobs = std::atoi(argv[i + 1]);
    else if (flag == "--body-us") o.body_us = std::atoi(argv[i + 1]);
    else if (flag == "--events") o.events = std::atoi(argv[i + 1]);
    else if (flag == "--timeout-s") o.timeout_s = std::atoi(argv[i + 1]);
  }
  return o;
}

// A folder whose lookup hangs until it is let go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts the tasks each submit starts on the calling thread: a thread's
// start is the host's cost, not the planning's.
thread_local int t_started = 0;
class CountingApp : public host::testing::FakeApp {
 public:
  void spawn_task(std::function<void()> task) override {
    ++t_started;
    FakeApp::spawn_task(std::move(task));
  }
};

// Counts ends and adds up the bodies' own time.
class Tally {
 public:
  void ended(Clock::duration body) {
    std::lock_guard lock(mutex_);
    ++done_;
    bodies_ += body;
    last_ = Clock::now();
    changed_.notify_all();
  }
  bool wait_for(int count, Clock::time_point give_up) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, give_up, [&] { return done_ >= count; });
  }
  int done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  Clock::duration bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  Clock::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
  Clock::duration bodies_{};
  Clock::time_point last_{};
};

// Jobs that hold on until released, each recording when it started and
// ended.
class Held {
 public:
  explicit Held(std::size_t jobs) : released_(jobs), started_(jobs), ended_(jobs) {}
  std::function<void()> job(std::size_t id) {
    return [this, id] {
      {
        std::unique_lock lock(mutex_);
        started_[id] = Clock::now();
        order_.push_back(id);
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_[id] != 0; });
      }
      ended_[id] = Clock::now();  // read once the next start is seen
    };
  }
  void release(std::size_t id) {
    std::lock_guard lock(mutex_);
    released_[id] = 1;
    changed_.notify_all();
  }
  // Waits until `count` jobs have started; the ids in the order they did.
  std::optional<std::vector<std::size_t>> started(std::size_t count, Clock::time_point give_up) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, give_up, [&] { return order_.size() >= count; })) return std::nullopt;
    return order_;
  }
  Clock::duration gap(std::size_t ended, std::size_t started) {
    std::lock_guard lock(mutex_);
    return started_[started] - ended_[ended];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> released_;
  std::vector<Clock::time_point> started_, ended_;
  std::vector<std::size_t> order_;
};

// two-lanes and one-lane. Ends the program: the jobs still waiting are not
// drained, and their threads are left as they are.
[[noreturn]] void room_events(const Options& o, bool two_lanes) {
  const lib::Lane a{"bench-a", false}, b{"bench-b", false};
  host::testing::FakeApp app;
  auto lanes = std::make_shared<lib::CommandLanes>(app, 8);
  const std::size_t limit = lib::kLaneRunningLimit;
  const std::size_t parked = static_cast<std::size_t>(o.jobs), events = static_cast<std::size_t>(o.events);
  // Per lane: `limit` running, then the waiting ones, then one to take each
  // room event of that lane.
  const std::size_t total = 2 * limit + parked + events;
  Held held(total);
  std::vector<int> lane_of(total);  // 0: a, 1: b, 2: both
  std::size_t id = 0;
  auto submit = [&](lib::Lanes named, int lane) {
    lane_of[id] = lane;
    lanes->submit(std::move(named), held.job(id++));
  };
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(o.timeout_s);
  for (std::size_t i = 0; i < 2 * limit; ++i) submit({i < limit ? a : b}, i < limit ? 0 : 1);
  if (!held.started(2 * limit, give_up)) std::_Exit(3);
  const Clock::time_point from = Clock::now();
  for (std::size_t i = 0; i < parked; ++i) {
    if (two_lanes) {
      submit({a, b}, 2);
    } else {
      submit({i % 2 ? b : a}, static_cast<int>(i % 2));
    }
  }
  const double parked_ms = ms(Clock::now() - from);
  for (std::size_t i = 0; i < events; ++i) submit({i % 2 ? b : a}, static_cast<int>(i % 2));

  // Running jobs per lane, earliest started first.
  std::deque<std::size_t> running[2];
  for (std::size_t i = 0; i < 2 * limit; ++i) running[lane_of[i]].push_back(i);
  std::vector<double> costs;
  std::size_t seen = 2 * limit;
  bool all = true;
  for (std::size_t e = 0; e < events && all; ++e) {
    const int lane = static_cast<int>(e % 2);
    const std::size_t ending = running[lane].front();
    running[lane].pop_front();
    held.release(ending);
    const auto order = held.started(++seen, give_up);
    if (!order || lane_of[order->back()] != lane) {
      all = false;
      break;
    }
    running[lane].push_back(order->back());
    costs.push_back(us(held.gap(ending, order->back())));
  }
  std::sort(costs.begin(), costs.end());
  auto at = [&](double q) { return costs.empty() ? 0.0 : costs[static_cast<std::size_t>(q * (costs.size() - 1))]; };
  std::printf("case=%s jobs=%d events=%zu parked_submit_ms=%.2f room_median_us=%.2f room_p90_us=%.2f room_max_us=%.2f\n",
              o.name.c_str(), o.jobs, costs.size(), parked_ms, at(0.5), at(0.9), at(1.0));
  std::fflush(stdout);
  std::_Exit(all ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.name == "two-lanes" || o.name == "one-lane") room_events(o, o.name == "two-lanes");
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quarn-lanes-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "vault");
  fs::create_directories(dir / "other");
  const std::string vault = (dir / "vault").string();
  const std::string other = (dir / "other").string();

  Gate gate;
  const bool hang = o.name == "behind";
  CountingApp app;
  auto lanes = std::make_shared<lib::CommandLanes>(app, 8, [&](std::string_view root) {
    if (hang && root == vault) gate.wait();
    return lib::vault_folder_key(root);
  });

  Tally tally;
  const auto body = std::chrono::microseconds(o.body_us);
  auto read = [&] {
    const auto from = Clock::now();
    std::this_thread::sleep_for(body);
    tally.ended(Clock::now() - from);
  };

  std::vector<double> submits, planned_only;
  submits.reserve(o.jobs);
  planned_only.reserve(o.jobs);
  const Clock::time_point first = Clock::now();
  const Clock::time_point give_up = first + std::chrono::seconds(o.timeout_s);
  int submitted_jobs = 0;
  for (int i = 0; i < o.jobs && Clock::now() < give_up; ++i, ++submitted_jobs) {
    t_started = 0;
    const auto from = Clock::now();
    lanes->submit({lib::vault_lane(vault, false)}, read);
    submits.push_back(us(Clock::now() - from));
    if (t_started == 0) planned_only.push_back(submits.back());
  }
  const Clock::time_point submitted = Clock::now();

  // beside: calls elsewhere while the queue drains.
  std::atomic<double> other_wait{-1}, runner_wait{-1};
  if (o.name == "beside") {
    for (auto [lane, wait] : {std::pair{lib::vault_lane(other, false), &other_wait},
                              std::pair{lib::Lane{std::string(lib::kAgentLane), false}, &runner_wait}}) {
      const auto from = Clock::now();
      lanes->submit({lane}, [from, wait = wait] { *wait = ms(Clock::now() - from); });
    }
  }

  Clock::time_point counted_from = first;
  if (hang) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    counted_from = Clock::now();
    gate.open();
  }
  bool all = submitted_jobs == o.jobs && tally.wait_for(o.jobs, give_up);
  const Clock::time_point end = all ? tally.last() : Clock::now();
  while (o.name == "beside" && (other_wait < 0 || runner_wait < 0) && (all = Clock::now() < give_up)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<double> sorted = submits;
  std::sort(sorted.begin(), sorted.end());
  const double planned_max = planned_only.empty() ? 0.0 : *std::max_element(planned_only.begin(), planned_only.end());
  const double bodies_ms = ms(tally.bodies());
  const double ideal_ms = bodies_ms / static_cast<double>(lib::kLaneRunningLimit);
  const double wall_ms = ms(end - counted_from);
  std::printf("case=%s jobs=%d submitted=%d done=%d wall_ms=%.1f ideal_ms=%.1f ratio=%.3f submit_median_us=%.2f "
              "submit_p99_us=%.1f submit_max_us=%.1f submit_total_ms=%.2f threads_started=%zu submit_max_no_thread_us=%.1f",
              o.name.c_str(), o.jobs, submitted_jobs, tally.done(), wall_ms, ideal_ms, all ? wall_ms / ideal_ms : 0.0,
              sorted.empty() ? 0.0 : sorted[sorted.size() / 2], sorted.empty() ? 0.0 : sorted[sorted.size() * 99 / 100],
              sorted.empty() ? 0.0 : sorted.back(),
              ms(submitted - first), submits.size() - planned_only.size(), planned_max);
  if (o.name == "beside") std::printf(" other_wait_ms=%.2f runner_wait_ms=%.2f", other_wait.load(), runner_wait.load());
  std::printf("\n");
  std::fflush(stdout);
  fs::remove_all(dir);
  // A build that did not finish leaves threads behind: no joining them.
  std::_Exit(all ? 0 : 3);
}
