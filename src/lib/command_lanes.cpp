#include "src/lib/command_lanes.hpp"

#include <filesystem>

namespace quarn_desktop::lib {
namespace {

bool conflict(const Lanes& a, const Lanes& b) {
  for (const Lane& x : a) {
    for (const Lane& y : b) {
      if (x.key == y.key && (x.write || y.write)) return true;
    }
  }
  return false;
}

}  // namespace

std::string vault_lane(std::string_view root) {
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return "vault:" + clean;
}

CommandLanes::CommandLanes(host::App& app, std::size_t max_running)
    : app_(app), max_running_(max_running == 0 ? 1 : max_running) {}

std::size_t CommandLanes::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// Called with mutex_ held.
std::vector<std::shared_ptr<CommandLanes::Job>> CommandLanes::take_startable() {
  std::vector<std::shared_ptr<Job>> out;
  for (auto it = jobs_.begin(); it != jobs_.end() && running_ < max_running_; ++it) {
    Job& job = **it;
    if (job.running) continue;
    bool blocked = false;
    for (auto before = jobs_.begin(); before != it && !blocked; ++before) blocked = conflict((*before)->lanes, job.lanes);
    if (blocked) continue;
    job.running = true;
    ++running_;
    out.push_back(*it);
  }
  return out;
}

void CommandLanes::submit(Lanes lanes, std::function<void()> work) {
  auto job = std::make_shared<Job>(Job{std::move(lanes), std::move(work)});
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
    try {
      job->work();
    } catch (...) {
      // The work answers its own call; nothing may escape into the host.
    }
    // Whatever the work holds (an answer channel among it) goes before its
    // lanes open.
    job->work = nullptr;
    std::vector<std::shared_ptr<Job>> next;
    {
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
