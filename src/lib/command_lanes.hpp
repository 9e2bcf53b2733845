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
//
// A vault folder's lane is the folder itself, so every name of it (a link,
// "..", a relative path, a trailing "/", a bind mount) is one lane. Finding
// the folder touches the disk, which may hang, so a job is keyed on a task
// of its own (it only looks, so it needs no lane) before it may start, and
// until then it counts as being on every folder: no later job that could
// conflict with it starts first. Arrival order is kept; the price is that a
// folder whose lookup hangs (a dead network mount) holds up later changes
// of other folders too, but never the main loop or lanes that are not
// folders.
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
  // A vault folder: `key` is the page's folder text until the worker puts
  // the folder's own key (vault_folder_key) in its place.
  bool folder = false;
};
using Lanes = std::vector<Lane>;

// The runner's settings file and its key in the keyring.
inline constexpr std::string_view kAgentLane = "agent";
// close-behavior.json.
inline constexpr std::string_view kCloseChoiceLane = "close-choice";
// The vault folder that the page names `root`.
Lane vault_lane(std::string_view root, bool write);
// The key of that folder: its device and inode, `root` taken as the vault
// commands take it (relative to the working folder, links followed). One
// that cannot be found is keyed by its lexically cleaned text ("/a/b/" and
// "/a/./b" are one); its command then fails with its own error. Touches the
// disk.
std::string vault_folder_key(std::string_view root);
using FolderKey = std::function<std::string(std::string_view root)>;

class CommandLanes : public std::enable_shared_from_this<CommandLanes> {
 public:
  // At most `max_running` jobs run or are being keyed at once; the rest wait
  // their turn. `folder_key` keys vault folders (tests hold it up).
  explicit CommandLanes(host::App& app, std::size_t max_running = 8, FolderKey folder_key = vault_folder_key);

  // Runs `work` on a host task when its lanes allow. Never waits. Should the
  // host be unable to start a task, the work runs on the calling thread
  // rather than being lost; should the host drop the task, the work is
  // destroyed unrun and its lanes are freed.
  void submit(Lanes lanes, std::function<void()> work);

  // Jobs waiting or running.
  std::size_t pending() const;

 private:
  enum class Stage { Unkeyed, Keying, Waiting, Running };
  struct Job {
    Lanes lanes;
    std::function<void()> work;
    Stage stage = Stage::Waiting;
  };
  using JobList = std::list<std::shared_ptr<Job>>;

  static bool conflict(const Job& before, const Job& job);
  // Marks the jobs that may be keyed or started now and returns them.
  std::vector<std::shared_ptr<Job>> take_startable();
  void launch(std::vector<std::shared_ptr<Job>> jobs);
  // Keys or runs `job`, then any job that made startable, on this thread.
  void work_from(std::shared_ptr<Job> job);
  void finish(const std::shared_ptr<Job>& job);

  host::App& app_;
  const std::size_t max_running_;
  const FolderKey folder_key_;
  mutable std::mutex mutex_;
  JobList jobs_;  // in arrival order
  std::size_t running_ = 0;
};

// The application's lanes, made on first use.
std::shared_ptr<CommandLanes> command_lanes(host::App& app);

}  // namespace quarn_desktop::lib
