#include "src/lib/command_lanes.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace quarn_desktop::lib {

Lane vault_lane(std::string_view root, bool write) { return Lane{std::string(root), write, true}; }

std::string vault_folder_key(std::string_view root) {
  struct stat st;
  if (::stat(std::string(root).c_str(), &st) == 0) {
    return "inode:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return "text:" + clean;
}

CommandLanes::CommandLanes(host::App& app, std::size_t max_running, FolderKey folder_key)
    : app_(app), max_running_(max_running == 0 ? 1 : max_running), folder_key_(std::move(folder_key)) {}

std::size_t CommandLanes::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// Called with mutex_ held; `job` is keyed. A folder not keyed yet may be any.
bool CommandLanes::conflict(const Job& before, const Job& job) {
  const bool unkeyed = before.stage == Stage::Unkeyed || before.stage == Stage::Keying;
  for (const Lane& x : before.lanes) {
    for (const Lane& y : job.lanes) {
      if (!(x.write || y.write) || x.folder != y.folder) continue;
      if ((x.folder && unkeyed) || x.key == y.key) return true;
    }
  }
  return false;
}

// Called with mutex_ held.
std::vector<std::shared_ptr<CommandLanes::Job>> CommandLanes::take_startable() {
  std::vector<std::shared_ptr<Job>> out;
  for (auto it = jobs_.begin(); it != jobs_.end() && running_ < max_running_; ++it) {
    Job& job = **it;
    if (job.stage == Stage::Keying || job.stage == Stage::Running) continue;
    if (job.stage == Stage::Waiting) {
      bool blocked = false;
      for (auto before = jobs_.begin(); before != it && !blocked; ++before) blocked = conflict(**before, job);
      if (blocked) continue;
    }
    job.stage = job.stage == Stage::Unkeyed ? Stage::Keying : Stage::Running;
    ++running_;
    out.push_back(*it);
  }
  return out;
}

void CommandLanes::submit(Lanes lanes, std::function<void()> work) {
  auto job = std::make_shared<Job>(Job{std::move(lanes), std::move(work)});
  for (const Lane& lane : job->lanes) {
    if (lane.folder) job->stage = Stage::Unkeyed;
  }
  std::vector<std::shared_ptr<Job>> startable;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    startable = take_startable();
  }
  launch(std::move(startable));
}

namespace {

// Owned by the host's task. A task the host destroys without running frees
// its job's lanes, or every later job on them would wait for ever.
class Ticket {
 public:
  Ticket(std::function<void()> start, std::function<void()> drop) : start_(std::move(start)), drop_(std::move(drop)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (!started_ && drop_) drop_();
  }
  void start() {
    if (started_) return;
    started_ = true;
    start_();
  }

 private:
  std::function<void()> start_;
  std::function<void()> drop_;
  bool started_ = false;
};

}  // namespace

void CommandLanes::launch(std::vector<std::shared_ptr<Job>> jobs) {
  for (auto& job : jobs) {
    auto self = shared_from_this();
    auto ticket = std::make_shared<Ticket>([self, job] { self->work_from(job); },
                                           [self, job] {
                                             job->work = nullptr;
                                             self->finish(job);
                                           });
    try {
      app_.spawn_task([ticket] { ticket->start(); });
    } catch (...) {
      // No thread to be had: late is better than never.
      ticket->start();
    }
  }
}

void CommandLanes::work_from(std::shared_ptr<Job> job) {
  for (;;) {
    std::vector<std::shared_ptr<Job>> next;
    if (job->stage == Stage::Keying) {
      // Only this thread changes the lanes of a job being keyed, and only
      // under the lock; others read them under it.
      std::vector<std::string> keys;
      for (const Lane& lane : job->lanes) {
        if (!lane.folder) continue;
        try {
          keys.push_back(folder_key_(lane.key));
        } catch (...) {
          keys.push_back(lane.key);  // still one lane with the same text
        }
      }
      std::lock_guard lock(mutex_);
      auto key = keys.begin();
      for (Lane& lane : job->lanes) {
        if (lane.folder) lane.key = std::move(*key++);
      }
      job->stage = Stage::Waiting;
      --running_;
      next = take_startable();
    } else {
      try {
        job->work();
      } catch (...) {
        // The work answers its own call; nothing may escape into the host.
      }
      // Whatever the work holds (an answer channel among it) goes before its
      // lanes open.
      job->work = nullptr;
      std::lock_guard lock(mutex_);
      jobs_.remove(job);
      --running_;
      next = take_startable();
    }
    if (next.empty()) return;
    // This thread goes on with the first; the others get tasks of their own.
    job = std::move(next.front());
    next.erase(next.begin());
    launch(std::move(next));
  }
}

void CommandLanes::finish(const std::shared_ptr<Job>& job) {
  std::vector<std::shared_ptr<Job>> next;
  {
    std::lock_guard lock(mutex_);
    jobs_.remove(job);
    --running_;
    next = take_startable();
  }
  launch(std::move(next));
}

std::shared_ptr<CommandLanes> command_lanes(host::App& app) {
  static std::mutex making;
  std::lock_guard lock(making);
  if (auto lanes = app.try_state<CommandLanes>()) return lanes;
  auto lanes = std::make_shared<CommandLanes>(app);
  app.manage(lanes);
  return lanes;
}

}  // namespace quarn_desktop::lib
