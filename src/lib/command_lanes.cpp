#include "src/lib/command_lanes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <utility>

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

namespace {

using Seq = std::uint64_t;
constexpr Seq kEnd = std::numeric_limits<Seq>::max();

// Queue keys: a folder's (its cleaned text, or what its lookup found) and the
// other lanes' own never meet.
std::string folder_queue_key(std::string_view key) { return "f|" + std::string(key); }
std::string lane_queue_key(std::string_view key) { return "l|" + std::string(key); }

// Owned by the host's task. A task the host destroys without running frees
// what it holds, or every later job on its lanes would wait for ever. A host
// may also run or start the task and fail after: whichever comes first of
// the task starting and the caller taking it back wins, so the work runs, or
// is given back, exactly once.
class Ticket {
 public:
  Ticket(std::function<void()> start, std::function<void()> drop) : start_(std::move(start)), drop_(std::move(drop)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (state_.load(std::memory_order_acquire) == kWaiting && drop_) drop_();
  }
  void start() {
    if (settle(kStarted)) start_();
  }
  // The host failed: true when the caller deals with the work, false when
  // the task has started it all the same.
  bool take_back() { return settle(kTakenBack); }

 private:
  enum : int { kWaiting, kStarted, kTakenBack };
  bool settle(int to) {
    int waiting = kWaiting;
    return state_.compare_exchange_strong(waiting, to, std::memory_order_acq_rel);
  }
  std::function<void()> start_;
  std::function<void()> drop_;
  std::atomic<int> state_ = kWaiting;
};

// Runs `start` on a host task, `drop` when the host loses it. False when the
// host failed before the task started; then neither runs.
bool spawn(host::App& app, std::function<void()> start, std::function<void()> drop) {
  auto ticket = std::make_shared<Ticket>(std::move(start), std::move(drop));
  try {
    app.spawn_task([ticket] { ticket->start(); });
    return true;
  } catch (...) {
    return !ticket->take_back();
  }
}

}  // namespace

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

void CommandLanes::submit(Lanes lanes, std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->slots.reserve(lanes.size());
  for (const Lane& lane : lanes) {
    Slot slot;
    slot.key = lane.folder ? folder_queue_key(folder_text_key(lane.key)) : lane_queue_key(lane.key);
    slot.write = lane.write;
    slot.folder = lane.folder;
    job->has_folder |= lane.folder;
    job->folder_write |= lane.folder && lane.write;
    job->slots.push_back(std::move(slot));
  }
  Next next;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    expire(now);
    Job& j = *job;
    j.seq = next_seq_++;
    jobs_.emplace_hint(jobs_.end(), j.seq, job);
    // Held by the lookups running before it, not by its own.
    j.held = j.has_folder && ((j.folder_write && !looking_all_.empty()) || !looking_write_.empty());
    if (j.held) (j.folder_write ? held_writes_ : held_reads_).emplace(j.seq, &j);
    ++j.unadmitted;  // not ready before it stands in all its queues
    j.queues.reserve(2 * j.slots.size());
    for (std::size_t i = 0; i < j.slots.size(); ++i) {
      Slot& slot = j.slots[i];
      join(j, queue(slot.key), slot.write);
      if (!slot.folder) continue;
      slot.lookup = lookup_for(lanes[i].key, slot.key, now, next);
      if (!slot.lookup) {
        know_by_text(j, i);
        continue;
      }
      slot.lookup->waiting.emplace_back(&j, i);
      ++j.looking;
      if (slot.lookup->young) subscribe(*slot.lookup, j.seq, slot.write);
    }
    --j.unadmitted;
    consider(j);
    plan(next);
  }
  launch(std::move(next), NoThread::RunHere);
}

std::shared_ptr<CommandLanes::Lookup> CommandLanes::lookup_for(const std::string& root, const std::string& text,
                                                               Clock::time_point now, Next& next) {
  if (auto it = lookups_.find(root); it != lookups_.end()) return it->second;
  // That folder does not answer: another thread would only hang beside it.
  if (stuck_.contains(text)) return nullptr;
  auto lookup = std::make_shared<Lookup>();
  lookup->root = root;
  lookup->text = text;
  lookup->deadline = now + lookup_bound_;
  lookups_.emplace(root, lookup);
  young_.push_back(lookup);
  next.lookups.push_back(lookup);
  return lookup;
}

CommandLanes::Queue& CommandLanes::queue(const std::string& key) {
  auto& queue = queues_[key];
  if (!queue) {
    queue = std::make_shared<Queue>();
    queue->keys.push_back(key);
    queue->admitted_below = kEnd;
  }
  return *queue;
}

// Stands `job` in `q`, at its place by arrival.
void CommandLanes::join(Job& job, Queue& q, bool write) {
  if (std::find(job.queues.begin(), job.queues.end(), &q) != job.queues.end()) {
    // Named twice: it changes the lane if either does.
    if (!write) return;
    auto it = q.entries.find(job.seq);
    if (it->second.write) return;
    it->second.write = true;
    q.writers.insert(job.seq);
    reconcile(q, it);
    return;
  }
  unready(job);  // out of its group before its queues, the group's key, change
  // Mostly the newest: at the end.
  auto it = q.entries.emplace_hint(q.entries.end(), job.seq, Entry{&job, write});
  // Kept in one order, so that they are the key of its group.
  job.queues.insert(std::upper_bound(job.queues.begin(), job.queues.end(), &q, std::less<Queue*>()), &q);
  if (write) q.writers.insert(job.seq);
  if (job.state == State::Running) ++q.running;
  ++job.unadmitted;
  reconcile(q, it);
}

void CommandLanes::leave(Job& job) {
  for (Queue* q : job.queues) {
    if (job.state == State::Running) --q->running;
    q->entries.erase(job.seq);
    q->writers.erase(job.seq);
    q->text_only.erase(job.seq);
    reconcile(*q, q->entries.end());
    unpark(*q);
    if (q->entries.empty()) {
      // Its last key gone, the queue goes.
      for (const std::string& key : std::vector<std::string>(std::move(q->keys))) queues_.erase(key);
    }
  }
  job.queues.clear();
}

// A folder known by its text alone, for want of a lookup: by the folder that
// text last answered with, else by its text until a lookup of it answers.
void CommandLanes::know_by_text(Job& job, std::size_t slot) {
  Queue& text = queue(job.slots[slot].key);
  if (text.learned.empty()) {
    text.text_only.insert(job.seq);
    return;
  }
  job.slots[slot].found = text.learned;
  join(job, queue(text.learned), job.slots[slot].write);
}

// A lookup of `text_key` found `found`: the jobs known by that text alone are
// known by the folder as well from now on.
void CommandLanes::learn(Queue& text, const std::string& text_key, const std::string& found) {
  text.learned = found;
  const std::set<Seq> jobs = std::move(text.text_only);
  text.text_only.clear();
  Queue& folder = queue(found);
  if (&folder == &text) return;  // they stand in it already
  for (Seq seq : jobs) {
    Job& job = *jobs_.at(seq);
    for (Slot& slot : job.slots) {
      if (!slot.folder || slot.key != text_key || slot.lookup || !slot.found.empty()) continue;
      slot.found = found;
      join(job, folder, slot.write);
    }
  }
}

// The entries a queue admits are a prefix by arrival: its reads up to the
// first change, or a change at its head alone. Brings the flags in step
// after the queue changed, walking only where the prefix's end moved (and
// `touched`, the entry added or changed).
void CommandLanes::reconcile(Queue& q, std::map<Seq, Entry>::iterator touched) {
  Seq bound = kEnd;
  if (!q.entries.empty()) {
    const auto& [head, entry] = *q.entries.begin();
    bound = entry.write ? head + 1 : (q.writers.empty() ? kEnd : *q.writers.begin());
  }
  const Seq old = std::exchange(q.admitted_below, bound);
  if (old != bound) {
    const Seq to = std::max(old, bound);
    for (auto it = q.entries.lower_bound(std::min(old, bound)); it != q.entries.end() && it->first < to; ++it) {
      set_admitted(it->second, it->first < bound);
    }
  }
  if (touched != q.entries.end()) set_admitted(touched->second, touched->first < bound);
}

void CommandLanes::set_admitted(Entry& entry, bool admitted) {
  if (entry.admitted == admitted) return;
  entry.admitted = admitted;
  Job& job = *entry.job;
  if (admitted) {
    --job.unadmitted;
    consider(job);
  } else {
    ++job.unadmitted;
    unready(job);
  }
}

void CommandLanes::consider(Job& job) {
  if (job.state != State::Waiting || job.looking > 0 || job.unadmitted > 0 || job.held) return;
  for (Queue* q : job.queues) {
    if (q->running >= kLaneRunningLimit) return park(job, *q);
  }
  job.state = State::Ready;
  ready_.emplace_hint(ready_.end(), job.seq, &job);
}

// Waits with the jobs of its queues, all of which `q`, full, holds up: the
// group waits there, found by its earliest job.
void CommandLanes::park(Job& job, Queue& q) {
  auto [it, made] = groups_.try_emplace(job.queues);
  Group& group = it->second;
  job.state = State::Parked;
  job.group = &group;
  if (made) {
    group.queues = &it->first;
    group.jobs.emplace(job.seq, &job);
    group.parked_on = &q;
    q.parked.emplace(job.seq, &group);
    return;
  }
  const Seq first = group.jobs.begin()->first;
  group.jobs.emplace_hint(group.jobs.end(), job.seq, &job);
  if (group.parked_on == &q && first < job.seq) return;
  auto place = group.parked_on->parked.extract(first);
  place.key() = group.jobs.begin()->first;
  group.parked_on = &q;
  q.parked.insert(std::move(place));
}

// Out of its group, which goes with its last job.
void CommandLanes::leave_group(Job& job) {
  Group& group = *std::exchange(job.group, nullptr);
  if (group.jobs.size() == 1) {
    group.parked_on->parked.erase(job.seq);
    groups_.erase(groups_.find(*group.queues));
    return;
  }
  // Mostly the first, taken at a room event: no search.
  const bool first = group.jobs.begin()->first == job.seq;
  if (first) {
    group.jobs.erase(group.jobs.begin());
  } else {
    group.jobs.erase(job.seq);
    return;
  }
  auto place = group.parked_on->parked.extract(job.seq);
  place.key() = group.jobs.begin()->first;
  group.parked_on->parked.insert(std::move(place));
}

void CommandLanes::unready(Job& job) {
  if (job.state == State::Ready) {
    ready_.erase(job.seq);
  } else if (job.state == State::Parked) {
    leave_group(job);
  } else {
    return;
  }
  job.state = State::Waiting;
}

// Room in the lane goes to the groups waiting there, by their earliest job.
// A group that finds another of its lanes full moves there whole and takes
// none, so the room costs a step per group, not per job.
void CommandLanes::unpark(Queue& q) {
  std::size_t room = q.running < kLaneRunningLimit ? kLaneRunningLimit - q.running : 0;
  while (room > 0 && !q.parked.empty()) {
    auto front = q.parked.begin();
    Group& group = *front->second;
    auto full = std::find_if(group.queues->begin(), group.queues->end(),
                             [](const Queue* other) { return other->running >= kLaneRunningLimit; });
    if (full != group.queues->end()) {
      group.parked_on = *full;
      (*full)->parked.insert(q.parked.extract(front));
      continue;
    }
    Job& job = *group.jobs.begin()->second;
    leave_group(job);
    job.state = State::Waiting;
    consider(job);
    if (job.state == State::Ready) --room;
  }
}

void CommandLanes::start(Job& job, Next& next) {
  job.state = State::Running;
  ++running_;
  for (Queue* q : job.queues) ++q->running;
  next.jobs.push_back(jobs_.at(job.seq));
}

// Started, but no thread could be had: it waits as before.
void CommandLanes::unstart(Job& job) {
  job.state = State::Waiting;
  --running_;
  for (Queue* q : job.queues) {
    --q->running;
    unpark(*q);
  }
  consider(job);
}

// Jobs wait for a lookup in arrival order, so its first waiting job stands
// for all of them.
void CommandLanes::subscribe(Lookup& lookup, Seq seq, bool write) {
  if (!lookup.first) ++looking_all_[*(lookup.first = seq)];
  if (write && !lookup.first_write) ++looking_write_[*(lookup.first_write = seq)];
}

void CommandLanes::unhold(Lookup& lookup) {
  auto drop = [](std::map<Seq, int>& counts, std::optional<Seq>& seq) {
    if (seq && --counts[*seq] == 0) counts.erase(*seq);
    seq.reset();
  };
  drop(looking_all_, lookup.first);
  drop(looking_write_, lookup.first_write);
}

void CommandLanes::release_held() {
  auto release = [&](std::map<Seq, Job*>& held, const std::map<Seq, int>& looking) {
    while (!held.empty() && (looking.empty() || held.begin()->first <= looking.begin()->first)) {
      Job& job = *held.begin()->second;
      held.erase(held.begin());
      job.held = false;
      consider(job);
    }
  };
  release(held_writes_, looking_all_);
  release(held_reads_, looking_write_);
}

// Lookups past the bound hold nobody up any more.
void CommandLanes::expire(Clock::time_point now) {
  bool ended = false;
  while (!young_.empty() && young_.front()->deadline <= now) {
    std::shared_ptr<Lookup> lookup = std::move(young_.front());
    young_.pop_front();
    if (!lookup->young) continue;
    lookup->young = false;
    lookup->stuck = true;
    ++stuck_[lookup->text];
    unhold(*lookup);
    ended = true;
  }
  if (ended) release_held();
}

// Starts what may start, earliest first, while there are places.
void CommandLanes::plan(Next& next) {
  while (running_ < max_running_ && !ready_.empty()) {
    Job& job = *ready_.begin()->second;
    ready_.erase(ready_.begin());
    Queue* full = nullptr;
    for (Queue* q : job.queues) {
      if (q->running >= kLaneRunningLimit) {
        full = q;
        break;
      }
    }
    if (!full) {
      start(job, next);
      continue;
    }
    park(job, *full);
    // It may have been let out of another lane for room it does not take.
    for (Queue* q : job.queues) {
      if (q != full) unpark(*q);
    }
  }
  arm(next);
}

// The timer runs while someone is held by a lookup that may pass its bound,
// or while freed jobs wait for a thread.
void CommandLanes::arm(Next& next) {
  std::optional<Clock::time_point> due;
  if (!held_writes_.empty() || !held_reads_.empty()) {
    while (!young_.empty() && !young_.front()->young) young_.pop_front();
    if (!young_.empty()) due = young_.front()->deadline;
  }
  if (retry_) {
    const Clock::time_point again = Clock::now() + kNoThreadRetry;
    if (!due || again < *due) due = again;
  }
  if (!due || (timer_due_ && *timer_due_ <= *due)) return;
  timer_due_ = due;
  next.timer = due;
}

void CommandLanes::launch(Next next, NoThread no_thread) {
  auto self = shared_from_this();
  if (next.timer) {
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*next.timer - Clock::now());
    try {
      app_.post_to_main_after(std::max(delay, std::chrono::milliseconds(0)),
                              [weak = weak_from_this()] {
                                if (auto lanes = weak.lock()) lanes->on_timer();
                              });
    } catch (...) {
      std::lock_guard lock(mutex_);
      timer_due_.reset();  // the next event arms it again
    }
  }
  // A lookup is never done on the calling thread: it may be the main loop,
  // and the folder may hang. Without it the folder is known by its text.
  for (auto& lookup : next.lookups) {
    auto drop = [self, lookup] { self->launch(self->answered(lookup, {}), NoThread::RunHere); };
    if (!spawn(app_, [self, lookup] { self->look_up(lookup); }, drop)) drop();
  }
  std::vector<JobPtr> later;
  for (auto& job : next.jobs) {
    auto drop = [self, job] {
      job->work = nullptr;
      self->launch(self->finished(job), NoThread::RunHere);
    };
    if (spawn(app_, [self, job] { self->work_from(job); }, drop)) continue;
    // Late is better than never; but the timer's thread only plans.
    if (no_thread == NoThread::RunHere) {
      work_from(job);
    } else {
      later.push_back(job);
    }
  }
  if (later.empty()) return;
  Next retry;
  {
    std::lock_guard lock(mutex_);
    for (auto& job : later) unstart(*job);
    retry_ = true;
    arm(retry);
  }
  launch(std::move(retry), no_thread);
}

void CommandLanes::look_up(const std::shared_ptr<Lookup>& lookup) {
  std::string found;
  try {
    found = folder_key_(lookup->root);
  } catch (...) {
    // Known by its text alone.
  }
  Next next = answered(lookup, std::move(found));
  if (next.jobs.empty()) return launch(std::move(next), NoThread::RunHere);
  // This thread goes on with the first job; the others get tasks of their own.
  JobPtr first = std::move(next.jobs.front());
  next.jobs.erase(next.jobs.begin());
  launch(std::move(next), NoThread::RunHere);
  work_from(std::move(first));
}

CommandLanes::Next CommandLanes::answered(const std::shared_ptr<Lookup>& lookup, std::string found) {
  std::lock_guard lock(mutex_);
  expire(Clock::now());
  Lookup& l = *lookup;
  if (auto it = lookups_.find(l.root); it != lookups_.end() && it->second == lookup) lookups_.erase(it);
  if (l.young) {
    l.young = false;
    unhold(l);
    release_held();
  } else if (l.stuck) {
    l.stuck = false;
    if (--stuck_[l.text] == 0) stuck_.erase(l.text);
  }
  const std::string key = found.empty() ? std::string() : folder_queue_key(found);
  const auto waiting = std::exchange(l.waiting, {});
  // Not found, its text is its key. Found, and no other name of that folder
  // has a queue: the text's queue is the folder's too, so the jobs waiting
  // here, all in it, are in the folder's at once.
  Queue* folder = nullptr;
  if (!key.empty() && key != l.text) {
    auto text = queues_.find(l.text);
    if (text != queues_.end() && !queues_.contains(key)) {
      queues_.emplace(key, text->second);
      text->second->keys.push_back(key);
    }
    folder = &queue(key);
  }
  for (const auto& [job, i] : waiting) {
    Slot& slot = job->slots[i];
    slot.lookup.reset();
    --job->looking;
    if (key.empty()) {
      know_by_text(*job, i);
    } else if (folder) {
      slot.found = key;
      join(*job, *folder, slot.write);
    }
  }
  if (folder) {
    if (auto it = queues_.find(l.text); it != queues_.end()) learn(*it->second, l.text, key);
  }
  for (const auto& [job, i] : waiting) consider(*job);
  Next next;
  plan(next);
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
    if (next.jobs.empty()) return launch(std::move(next), NoThread::RunHere);
    job = std::move(next.jobs.front());
    next.jobs.erase(next.jobs.begin());
    launch(std::move(next), NoThread::RunHere);
  }
}

CommandLanes::Next CommandLanes::finished(const JobPtr& job) {
  std::lock_guard lock(mutex_);
  expire(Clock::now());
  leave(*job);
  job->state = State::Waiting;
  --running_;
  jobs_.erase(job->seq);
  Next next;
  plan(next);
  return next;
}

void CommandLanes::on_timer() {
  Next next;
  {
    std::lock_guard lock(mutex_);
    timer_due_.reset();
    retry_ = false;
    expire(Clock::now());
    plan(next);
  }
  launch(std::move(next), NoThread::TryLater);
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
