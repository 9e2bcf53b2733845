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
// order against its other names: until a lookup of that cleaned text
// answers, its jobs are known by their text alone, so a call through a link
// or a second mount of that folder whose own lookup answers may run beside
// them or before them. Calls that name the folder by the same cleaned text
// stay in arrival order. A call that names a folder exactly as a running
// lookup does waits for that lookup instead of starting another; once a
// lookup has passed the bound, a call under another spelling of the same
// cleaned text starts none either, and is known by the folder that text last
// answered with, else by its text until a lookup of it answers. So a folder
// that stops answering holds one thread per spelling the page used for it
// within the bound, and kLaneRunningLimit bodies; its further calls wait in
// the queue, on no thread, and run when it answers.
//
// Each lane keeps its jobs in arrival order: its reads at the head run side
// by side, a change at the head runs alone, and only the head moves when a
// job ends. Jobs that wait only for room in full lanes wait in groups, one
// per set of lanes, each group on one full lane of its own: room there goes
// to the groups by their earliest job, and a group that another of its lanes
// still holds up moves there whole. So each submit, answer and end costs a
// few ordered-map steps, whatever the length of the queue and however many
// wait for room. A hold ends on the host's main-loop timer, which needs no
// thread of its own; jobs that it frees but cannot get a thread for wait in
// the queue and are tried again shortly.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
// When a job freed by the timer finds no thread, how soon it is tried again.
inline constexpr std::chrono::milliseconds kNoThreadRetry{20};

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
  // and its lanes are freed. A task the host ran or started before it failed
  // has started: its work runs once.
  void submit(Lanes lanes, std::function<void()> work);

  // Jobs waiting or running.
  std::size_t pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Seq = std::uint64_t;
  struct Job;
  struct Queue;
  struct Group;
  struct Lookup {
    std::string root;  // as the page named the folder
    std::string text;  // the queue key of its cleaned text
    Clock::time_point deadline;
    bool young = true;    // unanswered and within the bound: it holds others
    bool stuck = false;   // running past the bound
    // Its earliest waiting job, and earliest that changes the folder, while
    // young: all a hold needs to know of it.
    std::optional<Seq> first, first_write;
    std::deque<std::pair<Job*, std::size_t>> waiting;  // job, slot (no large copy as it grows)
  };
  struct Slot {
    std::string key;                 // queue key: a folder's cleaned text, or the lane's own
    std::string found;               // queue key of the folder, once known
    std::shared_ptr<Lookup> lookup;  // while it runs
    bool write = false;
    bool folder = false;
  };
  enum class State { Waiting, Ready, Parked, Running };
  struct Job {
    Seq seq = 0;
    std::function<void()> work;
    std::vector<Slot> slots;
    std::vector<Queue*> queues;  // each queue it stands in, once, by address
    int looking = 0;             // its lookups still running
    int unadmitted = 0;          // queues where an earlier job holds it up
    bool held = false;           // by an earlier young lookup
    bool has_folder = false;
    bool folder_write = false;
    State state = State::Waiting;
    Group* group = nullptr;      // while it waits for room
  };
  using JobPtr = std::shared_ptr<Job>;
  struct Entry {
    Job* job;
    bool write;
    bool admitted = false;
  };
  // One lane: the jobs that name it, by arrival. A folder's queue is known
  // by its text and, once a lookup of that text answers, by the folder too
  // when no other name of it has a queue yet.
  struct Queue {
    std::vector<std::string> keys;
    std::map<Seq, Entry> entries;
    std::set<Seq> writers;
    Seq admitted_below = 0;       // entries before this are admitted
    std::size_t running = 0;
    std::map<Seq, Group*> parked;  // groups waiting for room here, by their earliest job
    // For a folder's text: the folder it last answered with, and the jobs
    // known by this text alone that have yet to learn it.
    std::string learned;
    std::set<Seq> text_only;
  };
  // Jobs free to run but for room in their queues, all standing in the same
  // ones: what holds one up holds up all.
  struct Group {
    const std::vector<Queue*>* queues = nullptr;  // its key in groups_
    std::map<Seq, Job*> jobs;
    Queue* parked_on = nullptr;  // one of them, full when the group went there
  };
  // Addresses in a total order.
  struct QueuesOrder {
    bool operator()(const std::vector<Queue*>& a, const std::vector<Queue*>& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), std::less<Queue*>());
    }
  };
  // What is to be started once the lock is let go.
  struct Next {
    std::vector<std::shared_ptr<Lookup>> lookups;
    std::vector<JobPtr> jobs;
    std::optional<Clock::time_point> timer;
  };
  enum class NoThread { RunHere, TryLater };

  // All called with mutex_ held.
  std::shared_ptr<Lookup> lookup_for(const std::string& root, const std::string& text, Clock::time_point now,
                                     Next& next);
  Queue& queue(const std::string& key);
  void join(Job& job, Queue& queue, bool write);
  void leave(Job& job);
  void know_by_text(Job& job, std::size_t slot);
  void learn(Queue& text, const std::string& text_key, const std::string& found);
  void reconcile(Queue& queue, std::map<Seq, Entry>::iterator touched);
  void set_admitted(Entry& entry, bool admitted);
  void consider(Job& job);
  void park(Job& job, Queue& queue);
  void leave_group(Job& job);
  void unready(Job& job);
  void unpark(Queue& queue);
  void start(Job& job, Next& next);
  void unstart(Job& job);
  void subscribe(Lookup& lookup, Seq seq, bool write);
  void unhold(Lookup& lookup);
  void release_held();
  void expire(Clock::time_point now);
  void plan(Next& next);
  void arm(Next& next);

  void launch(Next next, NoThread no_thread);
  void look_up(const std::shared_ptr<Lookup>& lookup);
  Next answered(const std::shared_ptr<Lookup>& lookup, std::string found);
  // Runs `job`, then any job that made startable, on this thread.
  void work_from(JobPtr job);
  Next finished(const JobPtr& job);
  void on_timer();

  host::App& app_;
  const std::size_t max_running_;
  const FolderKey folder_key_;
  const std::chrono::milliseconds lookup_bound_;
  mutable std::mutex mutex_;
  Seq next_seq_ = 1;
  std::map<Seq, JobPtr> jobs_;  // waiting or running (a tree: no rehash of thousands in one submit)
  std::unordered_map<std::string, std::shared_ptr<Queue>> queues_;  // by each of its keys
  std::map<Seq, Job*> ready_;  // free to run but for a place
  std::map<std::vector<Queue*>, Group, QueuesOrder> groups_;  // by the queues they stand in
  std::size_t running_ = 0;
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> lookups_;  // running, by root
  std::unordered_map<std::string, int> stuck_;  // running lookups past the bound, by text
  std::deque<std::shared_ptr<Lookup>> young_;   // by deadline; answered ones are skipped
  // The earliest job waiting for each young lookup, and the earliest that
  // changes the folder: a job is held by those before it.
  std::map<Seq, int> looking_all_, looking_write_;
  // Jobs held by an earlier young lookup: those that change a folder wait
  // for any such lookup, those that read one for a lookup of a change.
  std::map<Seq, Job*> held_writes_, held_reads_;
  std::optional<Clock::time_point> timer_due_;
  bool retry_ = false;
};

// The application's lanes, made on first use.
std::shared_ptr<CommandLanes> command_lanes(host::App& app);

}  // namespace quarn_desktop::lib
