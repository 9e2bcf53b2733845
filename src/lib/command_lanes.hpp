#pragma once
// The ordered worker for command bodies that touch the disk, the keyring or
// the network, so the main loop never waits on them.
//
// Each job names the lanes it touches (a vault folder, the runner's settings,
// the close-choice file) and whether it changes what is behind them. Jobs
// that conflict run one after the other in the order they arrived, which is
// exactly what one thread running them in turn would give; jobs that share
// nothing, or only read, run side by side, so a cheap read is not held up by
// a long listing.
//
// A vault folder's lane is the folder itself, so every name of it (a link,
// "..", a relative path, a trailing "/", a bind mount) is one lane. Finding
// the folder touches the disk, and on a dead network mount or a USB disk
// spinning up that hangs, so it is looked up on a task of its own.
//
// What a job waits for, and nothing else:
// - its own folders' lookups;
// - every earlier job that shares a lane with it, unless both only read. Two
//   folder lanes are one when their cleaned texts match ("/a/b/" and
//   "/a/./b") or their lookups found the same folder;
// - an earlier job on a folder whose lookup is still running and is younger
//   than the bound, when both are on folders and either changes: that folder
//   could be any;
// - a place: at most `max_running` jobs run at once, and at most
//   kLaneRunningLimit of them share a lane. Lookups take no place.
// So the main loop never waits; jobs on no lane wait only for a place; jobs
// on the runner's or the close choice's lane only for their own lane and a
// place; and a read of a folder waits for no lookup but its own.
//
// A lookup that has not answered within the bound gives up that folder's
// order against its other names: until it answers, its jobs are known by
// their cleaned text alone, so a call through a link or a second mount of
// that folder whose own lookup answers may run beside them or before them.
// Calls that name the folder by the same cleaned text stay in arrival order.
// A call that names a folder exactly as a running lookup does waits for that
// lookup instead of starting another; once a lookup has passed the bound, a
// call under another spelling of the same cleaned text starts none either.
// So a folder that stops answering holds one thread per spelling the page
// used for it within the bound, and kLaneRunningLimit bodies; its further
// calls wait in the queue, on no thread, and run when it answers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace quarn_desktop::lib {

struct Lane {
  std::string key;
  bool write = false;
  // A vault folder: `key` is the folder exactly as the page names it.
  bool folder = false;
};
using Lanes = std::vector<Lane>;

// The runner's settings file and its key in the keyring.
inline constexpr std::string_view kAgentLane = "agent";
// close-behavior.json.
inline constexpr std::string_view kCloseChoiceLane = "close-choice";
// How long a folder's lookup may hold up calls on other folders.
inline constexpr std::chrono::milliseconds kFolderLookupBound{1000};
// How many jobs of one lane may run at once: a lane whose calls hang holds
// no more places than this.
inline constexpr std::size_t kLaneRunningLimit = 3;

// The vault folder that the page names `root`.
Lane vault_lane(std::string_view root, bool write);
// `root` lexically cleaned ("/a/b/" and "/a/./b" are one). No disk.
std::string folder_text_key(std::string_view root);
// The key of that folder: its device and inode, `root` taken as the vault
// commands take it (relative to the working folder, links followed). One
// that cannot be found is keyed by folder_text_key; its command then fails
// with its own error. Touches the disk.
std::string vault_folder_key(std::string_view root);
using FolderKey = std::function<std::string(std::string_view root)>;

class CommandLanes : public std::enable_shared_from_this<CommandLanes> {
 public:
  // `folder_key` finds vault folders and `lookup_bound` is how long one may
  // take before it holds up only its own text (tests hold up and shorten).
  explicit CommandLanes(host::App& app, std::size_t max_running = 8, FolderKey folder_key = vault_folder_key,
                        std::chrono::milliseconds lookup_bound = kFolderLookupBound);

  // Runs `work` on a host task when its lanes allow. Never waits. Should the
  // host be unable to start a task, the work runs on the calling thread
  // rather than being lost (a lookup is then skipped: the folder is keyed by
  // its text); should the host drop the task, the work is destroyed unrun
  // and its lanes are freed.
  void submit(Lanes lanes, std::function<void()> work);

  // Jobs waiting or running.
  std::size_t pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Lookup {
    std::string root;  // as the page named the folder
    std::string text;  // folder_text_key(root)
    Clock::time_point deadline;
  };
  struct Slot {
    std::string key;                 // a folder's cleaned text
    std::string found;               // a folder's own key, once its lookup answered
    std::shared_ptr<Lookup> lookup;  // while it runs
    bool write = false;
    bool folder = false;
  };
  struct Job {
    std::vector<Slot> slots;
    std::function<void()> work;
    int looking = 0;  // lookups of its folders still running
    bool running = false;
  };
  using JobPtr = std::shared_ptr<Job>;
  // What is to be started once the lock is let go.
  struct Next {
    std::vector<std::shared_ptr<Lookup>> lookups;
    std::vector<JobPtr> jobs;
    bool watch = false;
  };

  static bool same_lane(const Slot& x, const Slot& y);
  // Whether `job` must wait for `before`; `hold` takes the end of the bound
  // of a lookup it waits for.
  static bool conflict(const Job& before, const Job& job, Clock::time_point now,
                       std::optional<Clock::time_point>& hold);
  bool lane_full(const Job& job) const;
  // The lookup a folder lane waits for: one already running for `root`, a
  // new one (added to `next`), or none when that folder's text is stuck.
  std::shared_ptr<Lookup> lookup_for(const std::string& root, const std::string& text, Clock::time_point now,
                                     Next& next);
  // Marks the jobs that may start now and adds them to `next`.
  void plan(Clock::time_point now, Next& next);
  void launch(Next next);
  void look_up(const std::shared_ptr<Lookup>& lookup);
  Next answered(const std::shared_ptr<Lookup>& lookup, std::string found);
  // Runs `job`, then any job that made startable, on this thread.
  void work_from(JobPtr job);
  Next finished(const JobPtr& job);
  // Lets jobs held by a lookup go once it passes the bound.
  void watch();

  host::App& app_;
  const std::size_t max_running_;
  const FolderKey folder_key_;
  const std::chrono::milliseconds lookup_bound_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a lookup answered, or a hold may end sooner
  std::list<JobPtr> jobs_;  // in arrival order
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> lookups_;  // running, by root
  std::size_t running_ = 0;
  // The earliest end of a bound that a waiting job is held by, as of the
  // last plan; a watch task runs while there is one.
  std::optional<Clock::time_point> hold_;
  bool watching_ = false;
};

// The application's lanes, made on first use.
std::shared_ptr<CommandLanes> command_lanes(host::App& app);

}  // namespace quarn_desktop::lib
