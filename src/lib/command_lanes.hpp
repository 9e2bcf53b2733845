#pragma once
// The ordered worker for command bodies that touch the disk, the keyring or
// the network, so the main loop never waits on them.
//
// Each job names the lanes it touches (a vault folder, the runner's settings,
// the close-choice file) and whether it changes what is behind them. A job
// starts once no earlier job that shares a lane with it is waiting or
// running, unless both only read. Jobs that conflict therefore run one after
// the other in the order they arrived, which is exactly what one thread
// running them in turn would give; jobs that share nothing, or only read,
// run side by side, so a cheap read is not held up by a long listing.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace quarn_desktop::lib {

struct Lane {
  std::string key;
  bool write = false;
};
using Lanes = std::vector<Lane>;

// The runner's settings file and its key in the keyring.
inline constexpr std::string_view kAgentLane = "agent";
// close-behavior.json.
inline constexpr std::string_view kCloseChoiceLane = "close-choice";
// One vault folder. The page's folder text is compared after lexical clean-up
// ("/a/b/" and "/a/./b" are one lane).
std::string vault_lane(std::string_view root);

class CommandLanes : public std::enable_shared_from_this<CommandLanes> {
 public:
  // At most `max_running` jobs run at once; the rest wait their turn.
  explicit CommandLanes(host::App& app, std::size_t max_running = 8);

  // Runs `work` on a host task when its lanes allow. Never waits. Should the
  // host be unable to start a task, the work runs on the calling thread
  // rather than being lost; should the host drop the task, the work is
  // destroyed unrun and its lanes are freed.
  void submit(Lanes lanes, std::function<void()> work);

  // Jobs waiting or running.
  std::size_t pending() const;

 private:
  struct Job {
    Lanes lanes;
    std::function<void()> work;
    bool running = false;
  };
  using JobList = std::list<std::shared_ptr<Job>>;

  // Marks the jobs that may start now as running and returns them.
  std::vector<std::shared_ptr<Job>> take_startable();
  void launch(std::vector<std::shared_ptr<Job>> jobs);
  // Runs `job`, then any job its end made startable, on this thread.
  void work_from(std::shared_ptr<Job> job);
  void finish(const std::shared_ptr<Job>& job);

  host::App& app_;
  const std::size_t max_running_;
  mutable std::mutex mutex_;
  JobList jobs_;  // in arrival order
  std::size_t running_ = 0;
};

// The application's lanes, made on first use.
std::shared_ptr<CommandLanes> command_lanes(host::App& app);

}  // namespace quarn_desktop::lib
