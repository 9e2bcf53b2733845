#include "src/lib/command_lanes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace quarn_desktop::lib {

Lane vault_lane(std::string_view root, bool write) { return Lane{std::string(root), write, true}; }

std::string folder_text_key(std::string_view root) {
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return "text:" + clean;
}

std::string vault_folder_key(std::string_view root) {
  struct stat st;
  if (::stat(std::string(root).c_str(), &st) == 0) {
    return "inode:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  return folder_text_key(root);
}

CommandLanes::CommandLanes(host::App& app, std::size_t max_running, FolderKey folder_key,
                           std::chrono::milliseconds lookup_bound)
    : app_(app),
      max_running_(max_running == 0 ? 1 : max_running),
      folder_key_(std::move(folder_key)),
      lookup_bound_(lookup_bound) {}

std::size_t CommandLanes::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// Called with mutex_ held.
bool CommandLanes::same_lane(const Slot& x, const Slot& y) {
  if (x.folder != y.folder) return false;
  if (x.key == y.key) return true;
  if (!x.found.empty() && (x.found == y.found || x.found == y.key)) return true;
  return !y.found.empty() && y.found == x.key;
}

// Called with mutex_ held.
bool CommandLanes::conflict(const Job& before, const Job& job, Clock::time_point now,
                            std::optional<Clock::time_point>& hold) {
  for (const Slot& x : before.slots) {
    for (const Slot& y : job.slots) {
      if (!(x.write || y.write) || x.folder != y.folder) continue;
      if (x.lookup && now < x.lookup->deadline) {
        // Not found yet: it may be any folder, for a while.
        hold = std::min(hold.value_or(x.lookup->deadline), x.lookup->deadline);
        return true;
      }
      if (same_lane(x, y)) return true;
    }
  }
  return false;
}

// Called with mutex_ held.
bool CommandLanes::lane_full(const Job& job) const {
  for (const Slot& y : job.slots) {
    std::size_t count = 0;
    for (const JobPtr& other : jobs_) {
      if (!other->running) continue;
      for (const Slot& x : other->slots) {
        if (same_lane(x, y)) {
          ++count;
          break;
        }
      }
    }
    if (count >= kLaneRunningLimit) return true;
  }
  return false;
}

// Called with mutex_ held.
std::shared_ptr<CommandLanes::Lookup> CommandLanes::lookup_for(const std::string& root, const std::string& text,
                                                               Clock::time_point now, Next& next) {
  if (auto it = lookups_.find(root); it != lookups_.end()) return it->second;
  for (const auto& [_, lookup] : lookups_) {
    // That folder does not answer: another thread would only hang beside it.
    if (lookup->text == text && now >= lookup->deadline) return nullptr;
  }
  auto lookup = std::make_shared<Lookup>(Lookup{root, text, now + lookup_bound_});
  lookups_.emplace(root, lookup);
  next.lookups.push_back(lookup);
  return lookup;
}

// Called with mutex_ held.
void CommandLanes::plan(Clock::time_point now, Next& next) {
  hold_.reset();
  for (auto it = jobs_.begin(); it != jobs_.end() && running_ < max_running_; ++it) {
    Job& job = **it;
    if (job.running || job.looking > 0) continue;
    bool blocked = false;
    for (auto before = jobs_.begin(); before != it && !blocked; ++before) {
      blocked = conflict(**before, job, now, hold_);
    }
    if (blocked || lane_full(job)) continue;
    job.running = true;
    ++running_;
    next.jobs.push_back(*it);
  }
  if (!hold_) return;
  if (!watching_) {
    watching_ = true;
    next.watch = true;
  } else {
    wake_.notify_all();  // the hold may end sooner than the watch thought
  }
}

void CommandLanes::submit(Lanes lanes, std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  for (Lane& lane : lanes) {
    Slot slot;
    slot.key = lane.folder ? folder_text_key(lane.key) : std::move(lane.key);
    slot.write = lane.write;
    slot.folder = lane.folder;
    job->slots.push_back(std::move(slot));
  }
  Next next;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      Slot& slot = job->slots[i];
      if (!slot.folder) continue;
      slot.lookup = lookup_for(lanes[i].key, slot.key, now, next);
      if (slot.lookup) ++job->looking;
    }
    jobs_.push_back(job);
    plan(now, next);
  }
  launch(std::move(next));
}

namespace {

// Owned by the host's task. A task the host destroys without running frees
// what it holds, or every later job on its lanes would wait for ever.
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

// Runs `start` on a host task; `drop` when the host loses it. With no thread
// to be had, `start` runs here when `here` (late is better than never), else
// `drop`.
void spawn(host::App& app, std::function<void()> start, std::function<void()> drop, bool here) {
  auto ticket = std::make_shared<Ticket>(std::move(start), std::move(drop));
  try {
    app.spawn_task([ticket] { ticket->start(); });
  } catch (...) {
    if (here) ticket->start();
  }
}

}  // namespace

void CommandLanes::launch(Next next) {
  auto self = shared_from_this();
  // A lookup is never done on the calling thread: it may be the main loop,
  // and the folder may hang. Without it the folder is known by its text.
  for (auto& lookup : next.lookups) {
    spawn(
        app_, [self, lookup] { self->look_up(lookup); }, [self, lookup] { self->launch(self->answered(lookup, {})); },
        false);
  }
  for (auto& job : next.jobs) {
    spawn(
        app_, [self, job] { self->work_from(job); },
        [self, job] {
          job->work = nullptr;
          self->launch(self->finished(job));
        },
        true);
  }
  if (next.watch) {
    spawn(
        app_, [self] { self->watch(); },
        [self] {
          std::lock_guard lock(self->mutex_);
          self->watching_ = false;
        },
        false);
  }
}

void CommandLanes::look_up(const std::shared_ptr<Lookup>& lookup) {
  std::string found;
  try {
    found = folder_key_(lookup->root);
  } catch (...) {
    // Known by its text alone.
  }
  Next next = answered(lookup, std::move(found));
  if (next.jobs.empty()) return launch(std::move(next));
  // This thread goes on with the first job; the others get tasks of their own.
  JobPtr first = std::move(next.jobs.front());
  next.jobs.erase(next.jobs.begin());
  launch(std::move(next));
  work_from(std::move(first));
}

CommandLanes::Next CommandLanes::answered(const std::shared_ptr<Lookup>& lookup, std::string found) {
  std::lock_guard lock(mutex_);
  if (auto it = lookups_.find(lookup->root); it != lookups_.end() && it->second == lookup) lookups_.erase(it);
  for (const JobPtr& job : jobs_) {
    for (Slot& slot : job->slots) {
      if (slot.lookup != lookup) continue;
      slot.found = found;
      slot.lookup.reset();
      --job->looking;
    }
  }
  wake_.notify_all();
  Next next;
  plan(Clock::now(), next);
  return next;
}

void CommandLanes::work_from(JobPtr job) {
  for (;;) {
    try {
      job->work();
    } catch (...) {
      // The work answers its own call; nothing may escape into the host.
    }
    // Whatever the work holds (an answer channel among it) goes before its
    // lanes open.
    job->work = nullptr;
    Next next = finished(job);
    if (next.jobs.empty()) return launch(std::move(next));
    job = std::move(next.jobs.front());
    next.jobs.erase(next.jobs.begin());
    launch(std::move(next));
  }
}

CommandLanes::Next CommandLanes::finished(const JobPtr& job) {
  std::lock_guard lock(mutex_);
  jobs_.remove(job);
  --running_;
  Next next;
  plan(Clock::now(), next);
  return next;
}

void CommandLanes::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Next next;
    plan(Clock::now(), next);
    if (!hold_) {
      watching_ = false;
      lock.unlock();
      return launch(std::move(next));
    }
    if (!next.jobs.empty()) {
      lock.unlock();
      launch(std::move(next));
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, *hold_);
  }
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
