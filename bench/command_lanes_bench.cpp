// The ordered worker under a queue: many reads of one folder submitted at
// once, as a page syncing a vault sends them. One run of one case prints one
// line of figures; bench/command_lanes.sh runs this build and an earlier one
// in turns and gives medians and ratios.
//   command_lanes_bench --case reads|behind|beside [--jobs N] [--body-us U] [--timeout-s S]
// reads:  N reads of one folder submitted at once.
// behind: the same N queued behind a lookup of that folder that hangs, then
//         let go; times are counted from the release.
// beside: while N reads drain, a read of another folder and a call on the
//         runner's lane; how long each waits to start.
// A build that has not submitted and run all within the timeout (default
// 120 s) is cut off there: the line says how far it got.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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
  int timeout_s = 120;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--case") o.name = argv[i + 1];
    else if (flag == "--jobs") o.jobs = std::atoi(argv[i + 1]);
    else if (flag == "--body-us") o.body_us = std::atoi(argv[i + 1]);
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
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
