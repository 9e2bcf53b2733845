// The ordered worker: which jobs may overlap, which wait, and that calls
// through the dispatcher keep the results of running them one by one.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>

#include "host/testing/fake_app.hpp"
#include "src/lib/command_lanes.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/vault/sha256.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using namespace std::chrono_literals;

// How long a wait for what must come goes on before the test gives up: only
// a hang takes this long, on any machine.
constexpr std::chrono::milliseconds kHang = 1min;

// Jobs that each wait for their own release, recording when they start and
// end.
class Gates {
 public:
  std::function<void()> job(int id) {
    return [this, id] {
      std::unique_lock lock(mutex_);
      started_.push_back(id);
      times_[id].first = std::chrono::steady_clock::now();
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.contains(id); });
      times_[id].second = std::chrono::steady_clock::now();
    };
  }
  void release(int id) {
    std::lock_guard lock(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  // Waits until `count` jobs have started, then gives the ones that did.
  std::vector<int> started(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHang, [&] { return started_.size() >= count; });
    return started_;
  }
  // What has started after giving any job that could start a moment.
  std::vector<int> settled(std::size_t count) {
    auto now = started(count);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex_);
    return started_;
  }
  // From the end of one job to the start of another.
  std::chrono::steady_clock::duration between(int ended, int started) {
    std::lock_guard lock(mutex_);
    return times_.at(started).first - times_.at(ended).second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  std::set<int> released_;
  std::map<int, std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> times_;
};

Lanes read(std::string key) { return {Lane{std::move(key), false}}; }
Lanes write(std::string key) { return {Lane{std::move(key), true}}; }

struct Step {
  const char* what;
  std::vector<Lanes> jobs;       // submitted in this order, ids 0, 1, ...
  std::vector<int> start_first;  // the jobs that start while job 0 holds on
};

class LaneTable : public ::testing::TestWithParam<Step> {};

TEST_P(LaneTable, StartsOnlyWhatCannotConflict) {
  const Step& step = GetParam();
  FakeApp app;
  auto lanes = std::make_shared<CommandLanes>(app);
  Gates gates;
  for (std::size_t i = 0; i < step.jobs.size(); ++i) lanes->submit(step.jobs[i], gates.job(static_cast<int>(i)));
  auto first = gates.settled(step.start_first.size());
  EXPECT_EQ(std::set<int>(first.begin(), first.end()),
            std::set<int>(step.start_first.begin(), step.start_first.end()))
      << step.what;
  // Releasing every job in turn lets all of them run, and the lanes empty.
  for (std::size_t i = 0; i < step.jobs.size(); ++i) {
    gates.started(i + 1);
    gates.release(static_cast<int>(i));
  }
  app.join_tasks();
  EXPECT_EQ(gates.started(step.jobs.size()).size(), step.jobs.size()) << step.what;
  EXPECT_EQ(lanes->pending(), 0u) << step.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, LaneTable,
    ::testing::Values(
        Step{"reads of one lane overlap", {read("a"), read("a"), read("a")}, {0, 1, 2}},
        Step{"a change waits for the read before it", {read("a"), write("a")}, {0}},
        Step{"a read waits for the change before it", {write("a"), read("a")}, {0}},
        Step{"a read after a waiting change waits too", {read("a"), write("a"), read("a")}, {0}},
        Step{"other lanes go on", {write("a"), write("b"), read("c"), read("a")}, {0, 1, 2}},
        Step{"no lanes never wait", {write("a"), {}, {}}, {0, 1, 2}},
        Step{"at most three of one lane run at once", {read("a"), read("a"), read("a"), read("a"), read("b")},
             {0, 1, 2, 4}},
        Step{"a job on two lanes waits for either", {write("a"), Lanes{Lane{"b", false}, Lane{"a", false}}, read("b")},
             {0, 2}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CommandLanes, ChangesOfOneLaneRunInArrivalOrder) {
  FakeApp app;
  auto lanes = std::make_shared<CommandLanes>(app);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    lanes->submit(write(i % 2 ? "a" : "b"), [&, i] {
      std::this_thread::yield();
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  app.join_tasks();
  std::vector<int> a, b;
  for (int i : order) (i % 2 ? a : b).push_back(i);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  EXPECT_EQ(order.size(), 50u);
}

TEST(CommandLanes, ChangesOfOneFolderRunInArrivalOrderWhicheverNameIsFoundFirst) {
  vault::testing::TempFolder dir;
  dir.mkdir("vault");
  dir.mkdir("other");
  std::filesystem::create_directory_symlink(dir / "vault", dir / "link");
  const std::string names[] = {(dir / "link").string(), (dir / "vault").string(), (dir / "other").string()};
  FakeApp app;
  // The link is found last; every lookup answers within the bound, however
  // busy the machine, so order across the names is owed.
  auto lanes = std::make_shared<CommandLanes>(
      app, 8,
      [&](std::string_view root) {
        if (root == names[0]) std::this_thread::sleep_for(1ms);
        return vault_folder_key(root);
      },
      kHang);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 60; ++i) {
    lanes->submit({vault_lane(names[i % 3], true)}, [&, i] {
      std::this_thread::yield();
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  app.join_tasks();
  std::vector<int> vault, other;
  for (int i : order) (i % 3 == 2 ? other : vault).push_back(i);
  EXPECT_TRUE(std::is_sorted(vault.begin(), vault.end()));
  EXPECT_TRUE(std::is_sorted(other.begin(), other.end()));
  EXPECT_EQ(order.size(), 60u);
}

TEST(CommandLanes, NoMoreThanTheLimitRunAtOnce) {
  FakeApp app;
  auto lanes = std::make_shared<CommandLanes>(app, 2);
  Gates gates;
  for (int i = 0; i < 4; ++i) lanes->submit({}, gates.job(i));
  EXPECT_EQ(gates.settled(2).size(), 2u);
  gates.release(0);
  gates.release(1);
  EXPECT_EQ(gates.started(4).size(), 4u);
  gates.release(2);
  gates.release(3);
  app.join_tasks();
}

Lanes read_both(std::string a, std::string b) { return {Lane{std::move(a), false}, Lane{std::move(b), false}}; }

// Two lanes at their limit: room in one goes to the earliest job that can
// use it, and a job that names both starts once both have room, before the
// later ones.
TEST(CommandLanes, RoomInOneOfTwoFullLanesGoesToTheEarliestJobThatCanUseIt) {
  FakeApp app;
  auto lanes = std::make_shared<CommandLanes>(app, 8);
  Gates gates;
  // 0-2 run on a, 3-5 on b; 6 and 9 name both.
  const std::vector<Lanes> jobs = {read("a"), read("a"), read("a"), read("b"), read("b"),
                                   read("b"), read_both("a", "b"), read("a"), read("b"), read_both("b", "a")};
  for (std::size_t i = 0; i < jobs.size(); ++i) lanes->submit(jobs[i], gates.job(static_cast<int>(i)));
  EXPECT_EQ(gates.settled(6).size(), 6u);
  struct Step {
    int release;
    std::vector<int> starts;
  };
  const Step steps[] = {
      {0, {7}},  // b is full: 6 waits, the read of a goes
      {3, {8}},  // a is full again
      {1, {}},   // b is full again: room in a alone starts nobody
      {4, {6}},  // both have room
      {2, {}},
      {5, {9}},
  };
  std::size_t seen = 6;
  for (const Step& step : steps) {
    SCOPED_TRACE("after job " + std::to_string(step.release) + " ends");
    gates.release(step.release);
    seen += step.starts.size();
    const auto started = gates.settled(seen);
    EXPECT_EQ(std::vector<int>(started.begin() + static_cast<std::ptrdiff_t>(seen - step.starts.size()), started.end()),
              step.starts);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) gates.release(static_cast<int>(i));
  app.join_tasks();
  EXPECT_EQ(lanes->pending(), 0u);
}

// Two lanes at their limit, `waiting` jobs that name both waiting, and
// `events` room events, one lane's then the other's, each taken by a job of
// that lane alone: the median time from the end of the job that makes room
// to the start of the one that takes it, on the same thread.
std::chrono::steady_clock::duration median_room_event(int waiting, int events) {
  FakeApp app;
  auto lanes = std::make_shared<CommandLanes>(app, 8);
  Gates gates;
  int id = 0;
  for (; id < 6; ++id) lanes->submit(read(id < 3 ? "a" : "b"), gates.job(id));
  EXPECT_EQ(gates.started(6).size(), 6u);
  for (int i = 0; i < waiting; ++i) lanes->submit(read_both("a", "b"), gates.job(id++));
  const int takers = id;
  for (int i = 0; i < events; ++i) lanes->submit(read(i % 2 ? "b" : "a"), gates.job(id++));
  std::deque<int> running[2] = {{0, 1, 2}, {3, 4, 5}};
  std::vector<std::chrono::steady_clock::duration> costs;
  for (int e = 0; e < events; ++e) {
    const int ending = running[e % 2].front();
    running[e % 2].pop_front();
    gates.release(ending);
    const auto started = gates.started(static_cast<std::size_t>(7 + e));
    if (started.size() != static_cast<std::size_t>(7 + e) || started.back() != takers + e) {
      ADD_FAILURE() << "event " << e << ": the job to take it did not start";
      break;
    }
    running[e % 2].push_back(started.back());
    costs.push_back(gates.between(ending, started.back()));
  }
  for (int i = 0; i < id; ++i) gates.release(i);
  app.join_tasks();
  EXPECT_EQ(gates.started(static_cast<std::size_t>(id)).size(), static_cast<std::size_t>(id));
  EXPECT_EQ(lanes->pending(), 0u);
  if (costs.empty()) return std::chrono::hours(1);
  std::sort(costs.begin(), costs.end());
  return costs[costs.size() / 2];
}

// With 50,000 jobs that name both lanes waiting, a room event costs what it
// does with 1,000, not a step per waiting job.
TEST(CommandLanes, RoomInOneOfTwoFullLanesCostsLittleWhateverWaitsForBoth) {
  const auto few = median_room_event(1000, 60);
  const auto many = median_room_event(50000, 60);
  // Flat here; 50 times as much and more when each event moved every job.
  EXPECT_LT(many, 10 * few + 100us) << "1,000 waiting: " << few.count() << " ns an event, 50,000: " << many.count()
                                    << " ns";
}

// A host that loses tasks, or cannot start any, or fails after it ran or
// started one (a pool whose own bookkeeping fails).
class LosingApp : public FakeApp {
 public:
  enum class Mode { Run, Drop, Throw, RunThenThrow, ThreadThenThrow };
  std::atomic<Mode> mode = Mode::Run;
  void spawn_task(std::function<void()> task) override {
    const Mode now = mode;
    if (now == Mode::Drop) return;
    if (now == Mode::Throw) fail();
    if (now == Mode::RunThenThrow) {
      task();
      fail();
    }
    FakeApp::spawn_task(std::move(task));
    if (now == Mode::ThreadThenThrow) fail();
  }
  std::atomic<int> thrown = 0;

 private:
  [[noreturn]] void fail() {
    ++thrown;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

TEST(CommandLanes, ADroppedTaskFreesItsLanesAndAFailedStartRunsTheWorkHere) {
  LosingApp app;
  auto lanes = std::make_shared<CommandLanes>(app);
  bool ran = false;
  app.mode = LosingApp::Mode::Drop;
  lanes->submit(write("a"), [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(lanes->pending(), 0u);

  app.mode = LosingApp::Mode::Throw;
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  lanes->submit(write("a"), [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(lanes->pending(), 0u);

  // A folder is never looked up on the calling thread, which may be the main
  // loop: without a thread of its own it is known by its text.
  std::atomic<int> lookups = 0;
  auto folders = std::make_shared<CommandLanes>(app, 8, [&](std::string_view root) {
    ++lookups;
    return vault_folder_key(root);
  });
  ran_on = {};
  folders->submit({vault_lane("/notes", true)}, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  app.mode = LosingApp::Mode::Drop;
  ran = false;
  folders->submit({vault_lane("/notes", true)}, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(folders->pending(), 0u);
}

TEST(CommandLanes, AFolderThatCannotBeFoundIsKeyedByItsCleanedText) {
  vault::testing::TempFolder dir;
  const std::string gone = dir.str() + "/notes";
  EXPECT_EQ(vault_folder_key(gone), vault_folder_key(gone + "/"));
  EXPECT_EQ(vault_folder_key(gone), vault_folder_key(dir.str() + "/./notes//"));
  EXPECT_NE(vault_folder_key(gone), vault_folder_key(gone + "2"));
  EXPECT_NE(vault_folder_key("/"), vault_folder_key(""));
}

// --- through the dispatcher, with the real vault commands

struct Sent {
  std::shared_future<std::pair<bool, std::string>> answer;
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
  bool ready(std::chrono::milliseconds wait = 0ms) const {
    return answer.wait_for(wait) == std::future_status::ready;
  }
};

Sent send(FakeApp& app, std::span<const Route> routes, const std::string& command, const support::Json& body) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  Sent sent;
  sent.answer = promise->get_future().share();
  host::Invoke call;
  call.command = command;
  call.body = body.dump();
  call.window = app.get_window("main");
  call.responder = host::Responder([promise, count = sent.answers](bool ok, std::string json) {
    if (++*count == 1) promise->set_value({ok, std::move(json)});
  });
  EXPECT_TRUE(invoke_routes(routes, app, call)) << command;
  return sent;
}

// A listing that holds on until the test lets it go, on the lane the real
// listing takes.
std::promise<void>* g_listing_gate = nullptr;
CommandResult held_listing(CommandArgs&) {
  g_listing_gate->get_future().wait();
  return support::Json::array();
}

TEST(DispatcherLanes, ACheapCallIsAnsweredDuringAListingAndChangesKeepTheirOrder) {
  vault::testing::TempFolder vault;
  vault.write("a.md", "old");
  vault.write("b.md", "bee");
  FakeApp app;
  app.add_window("main");
  std::promise<void> gate;
  g_listing_gate = &gate;
  const Route routes[] = {
      {"vault_list", held_listing, false, vault_reads},
      *find_route("vault_read"),
      *find_route("vault_write"),
      *find_route("vault_device_label"),
      *find_route("activity_status"),
  };
  const std::string root = vault.str();

  auto listing = send(app, routes, "vault_list", {{"root", root}});
  auto label = send(app, routes, "vault_device_label", support::Json::object());
  auto other_note = send(app, routes, "vault_read", {{"root", root + "/"}, {"path", "b.md"}});
  auto written = send(app, routes, "vault_write", {{"root", root}, {"path", "a.md"}, {"text", "new"}});
  auto read_back = send(app, routes, "vault_read", {{"root", root}, {"path", "a.md"}});
  auto main_thread = send(app, routes, "activity_status", support::Json::object());

  // Main-thread commands answer before the dispatcher returns; cheap calls
  // on the worker while the listing still runs.
  EXPECT_TRUE(main_thread.ready());
  ASSERT_TRUE(label.ready(kHang));
  ASSERT_TRUE(other_note.ready(kHang));
  EXPECT_EQ(other_note.answer.get(), std::make_pair(true, std::string(R"("bee")")));
  // The change waits for the listing asked before it, the read for the change.
  EXPECT_FALSE(written.ready(50ms));
  EXPECT_FALSE(read_back.ready());
  EXPECT_FALSE(listing.ready());

  gate.set_value();
  ASSERT_TRUE(read_back.ready(kHang));
  EXPECT_TRUE(written.ready());
  EXPECT_TRUE(written.answer.get().first);
  EXPECT_EQ(read_back.answer.get(), std::make_pair(true, std::string(R"("new")")));
  EXPECT_EQ(listing.answer.get(), std::make_pair(true, std::string("[]")));
  app.join_tasks();
  for (const Sent* s : {&listing, &label, &other_note, &written, &read_back, &main_thread}) EXPECT_EQ(*s->answers, 1);
  g_listing_gate = nullptr;
}

TEST(DispatcherLanes, WorkerCallsAnswerArgumentErrorsAndBodyErrorsAsBefore) {
  vault::testing::TempFolder vault;
  FakeApp app;
  app.add_window("main");
  struct Case {
    const char* command;
    support::Json body;
    std::string error;
  };
  const Case cases[] = {
      {"vault_read", {{"path", "a.md"}}, "invalid args `root` for command `vault_read`: command vault_read missing required key root"},
      {"vault_write", {{"root", vault.str()}, {"path", "../x.md"}, {"text", ""}},
       "Refusing an unsafe path: ../x.md"},
      {"close_behavior_set", {{"choice", "sometimes"}},
       "invalid args `choice` for command `close_behavior_set`: unknown variant `sometimes`, expected one of `ask`, "
       "`tray`, `quit`"},
  };
  for (const Case& c : cases) {
    auto answer = app.invoke(invoke_handler, c.command, c.body.dump());
    EXPECT_TRUE(answer.taken) << c.command;
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.error(), c.error) << c.command;
  }
  app.join_tasks();
}

// A write that holds on until the test lets it go, then writes for real.
std::shared_future<void> g_write_gate;
CommandResult held_write(CommandArgs& args) {
  g_write_gate.wait();
  return find_route("vault_write")->run(args);
}

// A second mount of a folder, made in a mount namespace of this process's
// own, so nobody else sees it; not ok where that is not allowed.
class BindMount {
 public:
  BindMount(const std::filesystem::path& from, const std::filesystem::path& to) : to_(to) {
    std::filesystem::create_directory(to);
    ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (ok_) ::umount2(to_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path to_;
  bool ok_ = false;
};

// Beside the folder "vault": a link to it, a link to a folder inside it,
// another folder and, for `bind_mount`, "bound", a second mount of it.
struct Spelling {
  const char* what;
  std::string (*root)(const std::filesystem::path& dir);
  bool same_folder;
  bool bind_mount = false;
};

void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.what; }

class DispatcherSpellings : public ::testing::TestWithParam<Spelling> {};

TEST_P(DispatcherSpellings, AWriteAndAReadOfOneFolderNeverOverlap) {
  const Spelling& spelling = GetParam();
  vault::testing::TempFolder dir;
  dir.write("vault/a.md", "old");
  dir.mkdir("vault/sub");
  dir.write("other/a.md", "other");
  std::filesystem::create_directory_symlink(dir / "vault", dir / "link");
  std::filesystem::create_directory_symlink(dir / "vault/sub", dir / "sublink");
  std::optional<BindMount> bound;
  if (spelling.bind_mount) {
    bound.emplace(dir / "vault", dir / "bound");
    if (!bound->ok()) GTEST_SKIP() << "no bind mount here";
  }
  FakeApp app;
  app.add_window("main");
  // The real lookups, with a bound none of them passes however busy the
  // machine: the spellings of one folder are one lane.
  app.manage(std::make_shared<CommandLanes>(app, 8, vault_folder_key, kHang));
  std::promise<void> gate;
  g_write_gate = gate.get_future().share();
  const Route routes[] = {{"vault_write", held_write, false, vault_changes}, *find_route("vault_read")};
  const std::string plain = (dir / "vault").string();

  auto written =
      send(app, routes, "vault_write", {{"root", spelling.root(dir.path())}, {"path", "a.md"}, {"text", "new"}});
  auto read = send(app, routes, "vault_read", {{"root", plain}, {"path", "a.md"}});
  if (spelling.same_folder) {
    EXPECT_FALSE(read.ready(100ms)) << spelling.what;
  } else {
    ASSERT_TRUE(read.ready(kHang)) << spelling.what;
  }
  gate.set_value();
  ASSERT_TRUE(read.ready(kHang)) << spelling.what;
  ASSERT_TRUE(written.ready(kHang)) << spelling.what;
  EXPECT_TRUE(written.answer.get().first) << spelling.what << ": " << written.answer.get().second;
  EXPECT_EQ(read.answer.get(), std::make_pair(true, std::string(spelling.same_folder ? R"("new")" : R"("old")")))
      << spelling.what;
  app.join_tasks();
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, DispatcherSpellings,
    ::testing::Values(
        Spelling{"the same text", [](const std::filesystem::path& d) { return (d / "vault").string(); }, true},
        Spelling{"a trailing slash", [](const std::filesystem::path& d) { return (d / "vault").string() + "/"; }, true},
        Spelling{"doubled slashes and a dot", [](const std::filesystem::path& d) { return d.string() + "//vault/./"; },
                 true},
        Spelling{"a folder's parent", [](const std::filesystem::path& d) { return (d / "vault/sub/..").string(); },
                 true},
        Spelling{"a link to it", [](const std::filesystem::path& d) { return (d / "link").string(); }, true},
        // Lexically this is `d` itself; the commands follow the link first.
        Spelling{"the parent of a link into it",
                 [](const std::filesystem::path& d) { return (d / "sublink/..").string(); }, true},
        Spelling{"relative to the working folder",
                 [](const std::filesystem::path& d) { return std::filesystem::relative(d / "vault").string(); }, true},
        Spelling{"a bind mount", [](const std::filesystem::path& d) { return (d / "bound").string(); }, true, true},
        Spelling{"another folder", [](const std::filesystem::path& d) { return (d / "other").string(); }, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DispatcherLanes, AFolderThatIsNotFoundWaitsForNothingAndFailsOnItsOwn) {
  vault::testing::TempFolder dir;
  dir.write("vault/a.md", "old");
  FakeApp app;
  app.add_window("main");
  std::promise<void> gate;
  g_write_gate = gate.get_future().share();
  const Route routes[] = {{"vault_write", held_write, false, vault_changes}, *find_route("vault_read")};
  const std::string gone = (dir / "gone").string();

  auto written = send(app, routes, "vault_write", {{"root", gone}, {"path", "a.md"}, {"text", "new"}});
  auto read = send(app, routes, "vault_read", {{"root", (dir / "vault").string()}, {"path", "a.md"}});
  // The same missing text is one lane still.
  auto read_gone = send(app, routes, "vault_read", {{"root", gone + "/"}, {"path", "a.md"}});
  ASSERT_TRUE(read.ready(kHang));
  EXPECT_EQ(read.answer.get(), std::make_pair(true, std::string(R"("old")")));
  EXPECT_FALSE(read_gone.ready(50ms));
  gate.set_value();
  ASSERT_TRUE(written.ready(kHang));
  ASSERT_TRUE(read_gone.ready(kHang));
  const std::string missing = R"x("Cannot open that folder: No such file or directory (os error 2)")x";
  EXPECT_EQ(written.answer.get(), std::make_pair(false, missing));
  EXPECT_EQ(read_gone.answer.get(), std::make_pair(false, missing));
  app.join_tasks();
}

// --- a folder that stops answering, as a dead network mount or a disk
// spinning up does

// Finding the folder, and the commands' own work in it, hang there until it
// comes back; a slow folder comes back by itself.
class Mount {
 public:
  explicit Mount(std::string root) : root_(std::move(root)) {}
  bool hangs_in_lookup = true;
  bool hangs_in_body = true;
  // How long each command's own work there takes once it answers.
  std::chrono::microseconds pause{0};

  bool names(std::string_view root) const { return folder_text_key(root) == folder_text_key(root_); }
  void access() {
    std::unique_lock lock(mutex_);
    most_stuck_ = std::max(most_stuck_, ++stuck_);
    changed_.wait_until(lock, back_at_, [&] { return back_; });
    --stuck_;
  }
  void come_back() {
    std::lock_guard lock(mutex_);
    back_ = true;
    changed_.notify_all();
  }
  void come_back_after(std::chrono::milliseconds stall) {
    std::lock_guard lock(mutex_);
    back_at_ = std::chrono::steady_clock::now() + stall;
  }
  // The most threads that were held in it at once.
  int most_stuck() {
    std::lock_guard lock(mutex_);
    return most_stuck_;
  }

 private:
  const std::string root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool back_ = false;
  std::chrono::steady_clock::time_point back_at_ = std::chrono::steady_clock::time_point::max();
  int stuck_ = 0;
  int most_stuck_ = 0;
};

Mount* g_mount = nullptr;

CommandResult through_mount(CommandArgs& args, std::string_view command) {
  auto root = args.string("root");
  if (g_mount && root && g_mount->names(*root)) {
    if (g_mount->hangs_in_body) g_mount->access();
    std::this_thread::sleep_for(g_mount->pause);
  }
  return find_route(command)->run(args);
}
CommandResult mount_list(CommandArgs& args) { return through_mount(args, "vault_list"); }
CommandResult mount_read(CommandArgs& args) { return through_mount(args, "vault_read"); }
CommandResult mount_write(CommandArgs& args) { return through_mount(args, "vault_write"); }

std::string mount_key(std::string_view root) {
  if (g_mount && g_mount->hangs_in_lookup && g_mount->names(root)) g_mount->access();
  return vault_folder_key(root);
}

// A page's call: on the dead folder, on a healthy one, or on none; with the
// answer it must get once the folders answer (none: only that it is
// answered, as the runner's state is not there).
enum class On { Dead, Live, Nothing };
struct PageCall {
  const char* command;
  On on = On::Nothing;
  const char* text = nullptr;  // for vault_write
  std::optional<std::string> answer = std::nullopt;
};

struct Trouble {
  const char* what;
  std::vector<PageCall> dead;  // made first
  int repeat = 1;              // times over
  std::vector<PageCall> healthy;
  bool in_lookup = true;
  bool in_body = true;
  std::optional<std::chrono::milliseconds> slow = std::nullopt;  // else dead until the test ends it
};

void PrintTo(const Trouble& trouble, std::ostream* out) { *out << trouble.what; }

constexpr auto kBound = 300ms;
// How long the slow folder stalls before it comes back by itself.
constexpr auto kStall = 2500ms;

// What vault_write answers.
std::string hash_of(std::string_view text) { return '"' + vault::sha256_hex(text) + '"'; }

const std::string kDeadNote = R"("dead note")";
const std::string kLiveNote = R"("live note")";

class DeadFolder : public ::testing::TestWithParam<Trouble> {
 protected:
  void SetUp() override {
    dir.write("dead/a.md", "dead note");
    dir.write("live/a.md", "live note");
    app.add_window("main");
    g_mount = &mount;
    app.manage(std::make_shared<CommandLanes>(app, 8, mount_key, kBound));
  }
  void TearDown() override {
    mount.come_back();
    app.join_tasks();
    g_mount = nullptr;
  }
  Sent call(const PageCall& c) {
    support::Json body = support::Json::object();
    if (c.on != On::Nothing) body["root"] = (dir / (c.on == On::Dead ? "dead" : "live")).string();
    if (std::string_view(c.command) != "vault_list" && c.on != On::Nothing) body["path"] = "a.md";
    if (c.text) body["text"] = c.text;
    return send(app, routes, c.command, body);
  }

  vault::testing::TempFolder dir;
  Mount mount{(dir / "dead").string()};
  FakeApp app;
  const std::vector<Route> routes = {{"vault_list", mount_list, false, vault_reads},
                                     {"vault_read", mount_read, false, vault_reads},
                                     {"vault_write", mount_write, false, vault_changes},
                                     *find_route("close_behavior_get"),
                                     *find_route("agent_status")};
};

TEST_P(DeadFolder, CallsElsewhereAreAnsweredAndItsOwnOnceItAnswers) {
  const Trouble& t = GetParam();
  mount.hangs_in_lookup = t.in_lookup;
  mount.hangs_in_body = t.in_body;
  if (t.slow) mount.come_back_after(*t.slow);

  std::vector<std::pair<PageCall, Sent>> dead, healthy;
  for (int i = 0; i < t.repeat; ++i) {
    for (const PageCall& c : t.dead) dead.emplace_back(c, call(c));
  }
  for (const PageCall& c : t.healthy) healthy.emplace_back(c, call(c));

  // A dead folder comes back only when the test says so: calls elsewhere
  // that waited for it would never be answered here.
  for (auto& [c, sent] : healthy) {
    ASSERT_TRUE(sent.ready(kHang)) << c.command;
    if (c.answer) {
      EXPECT_EQ(sent.answer.get(), std::make_pair(true, *c.answer)) << c.command;
    }
  }
  if (!t.slow) {
    for (auto& [c, sent] : dead) EXPECT_FALSE(sent.ready()) << c.command;
    mount.come_back();
  }
  // Nothing is lost and nothing fails for having waited; a read after a
  // write sees it.
  for (auto& [c, sent] : dead) {
    ASSERT_TRUE(sent.ready(kHang)) << c.command;
    if (c.answer) {
      EXPECT_EQ(sent.answer.get(), std::make_pair(true, *c.answer)) << c.command;
    }
  }
  // One lookup per name, and no more bodies than one lane may run.
  EXPECT_LE(mount.most_stuck(), 1 + static_cast<int>(kLaneRunningLimit));
  app.join_tasks();
  for (auto& [c, sent] : dead) EXPECT_EQ(*sent.answers, 1) << c.command;
  for (auto& [c, sent] : healthy) EXPECT_EQ(*sent.answers, 1) << c.command;
}

const PageCall kReadLive{"vault_read", On::Live, nullptr, kLiveNote};
const PageCall kWriteLive{"vault_write", On::Live, "live 2", hash_of("live 2")};
const PageCall kListLive{"vault_list", On::Live};
const PageCall kCloseChoice{"close_behavior_get", On::Nothing, nullptr, R"("ask")"};
const PageCall kRunner{"agent_status"};

INSTANTIATE_TEST_SUITE_P(
    Lanes, DeadFolder,
    ::testing::Values(
        Trouble{"a save to it, then a read, a save and a listing elsewhere",
                {{"vault_write", On::Dead, "dead 2", hash_of("dead 2")}},
                1,
                {kReadLive, kWriteLive, kListLive}},
        Trouble{"a read of it, then a save elsewhere", {{"vault_read", On::Dead, nullptr, kDeadNote}}, 1, {kWriteLive}},
        Trouble{"20 listings of it hung in the lookup, then the close choice, the runner and a read elsewhere",
                {{"vault_list", On::Dead}},
                20,
                {kCloseChoice, kRunner, kReadLive},
                true,
                false},
        Trouble{"20 listings of it hung in the command, then the close choice, the runner and a read elsewhere",
                {{"vault_list", On::Dead}},
                20,
                {kCloseChoice, kRunner, kReadLive},
                false,
                true},
        Trouble{"slow, not dead: a save and a read of it, then a read and a save elsewhere",
                {{"vault_write", On::Dead, "slow 2", hash_of("slow 2")}, {"vault_read", On::Dead, nullptr, R"("slow 2")"}},
                1,
                {kReadLive, kWriteLive},
                true,
                true,
                kStall}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Calls on a slow folder keep their order: under any name while its lookups
// answer within the bound, under one text when they do not.
std::mutex g_written_mutex;
std::vector<std::string> g_written;
CommandResult recorded_write(CommandArgs& args) {
  auto text = args.string("text");
  if (text) {
    std::lock_guard lock(g_written_mutex);
    g_written.push_back(*text);
  }
  return find_route("vault_write")->run(args);
}

struct SlowNames {
  const char* what;
  std::vector<std::string> names;  // beside "vault", a link to it is "link"
  std::chrono::milliseconds lookup;
  // Within the bound means within a minute: on a busy machine a lookup meant
  // to answer within a shorter one may not.
  std::chrono::milliseconds bound;
};

void PrintTo(const SlowNames& slow, std::ostream* out) { *out << slow.what; }

class SlowFolder : public ::testing::TestWithParam<SlowNames> {};

TEST_P(SlowFolder, KeepsArrivalOrderAndAReadSeesTheLastWrite) {
  const SlowNames& slow = GetParam();
  vault::testing::TempFolder dir;
  dir.write("vault/a.md", "old");
  std::filesystem::create_directory_symlink(dir / "vault", dir / "link");
  FakeApp app;
  app.add_window("main");
  app.manage(std::make_shared<CommandLanes>(app, 8,
                                            [&](std::string_view root) {
                                              std::this_thread::sleep_for(slow.lookup);
                                              return vault_folder_key(root);
                                            },
                                            slow.bound));
  const Route routes[] = {{"vault_write", recorded_write, false, vault_changes}, *find_route("vault_read")};
  g_written.clear();
  std::vector<Sent> writes;
  for (int i = 0; i < 12; ++i) {
    const std::string root = (dir / slow.names[i % slow.names.size()]).string();
    writes.push_back(send(app, routes, "vault_write", {{"root", root}, {"path", "a.md"}, {"text", std::to_string(i)}}));
  }
  auto read = send(app, routes, "vault_read", {{"root", (dir / slow.names[0]).string()}, {"path", "a.md"}});
  ASSERT_TRUE(read.ready(kHang)) << slow.what;
  EXPECT_EQ(read.answer.get(), std::make_pair(true, std::string(R"("11")"))) << slow.what;
  app.join_tasks();
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    expected.push_back(std::to_string(i));
    EXPECT_EQ(writes[i].answer.get(), std::make_pair(true, hash_of(expected.back()))) << slow.what;
  }
  EXPECT_EQ(g_written, expected) << slow.what;
}

INSTANTIATE_TEST_SUITE_P(Lanes, SlowFolder,
                         ::testing::Values(SlowNames{"within the bound, under a link too", {"vault", "link", "vault/"},
                                                     kBound / 6, kHang},
                                           SlowNames{"past the bound, under one text", {"vault", "vault/", "./vault/."},
                                                     kBound * 2, kBound}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });


// Bodies of reads on the mount that hold on until the test opens the gate.
std::shared_future<void> g_body_gate;
CommandResult gated_mount_read(CommandArgs& args) {
  auto root = args.string("root");
  if (g_mount && root && g_mount->names(*root)) g_body_gate.wait();
  return mount_read(args);
}

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// `count` reads of a folder that stalls queue behind its lookup. When it
// answers, a read of another vault is answered while the first of them still
// run and the rest wait; then they are all answered, once. The CPU time the
// process spent while they drained.
std::chrono::nanoseconds drain_queued_reads(int count) {
  vault::testing::TempFolder dir;
  dir.write("dead/a.md", "dead note");
  dir.write("live/a.md", "live note");
  FakeApp app;
  app.add_window("main");
  Mount mount{(dir / "dead").string()};
  mount.hangs_in_body = false;
  g_mount = &mount;
  // Opened on the one way out: nothing here returns early.
  std::promise<void> open;
  g_body_gate = open.get_future().share();
  app.manage(std::make_shared<CommandLanes>(app, 8, mount_key, kBound));
  const Route routes[] = {{"vault_read", gated_mount_read, false, vault_reads}};
  const support::Json dead = {{"root", (dir / "dead").string()}, {"path", "a.md"}};
  const support::Json live = {{"root", (dir / "live").string()}, {"path", "a.md"}};

  std::vector<Sent> reads;
  for (int i = 0; i < count; ++i) reads.push_back(send(app, routes, "vault_read", dead));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reads.front().ready());
  mount.come_back();

  auto other = send(app, routes, "vault_read", live);
  EXPECT_TRUE(other.ready(kHang));
  if (other.ready()) {
    EXPECT_EQ(other.answer.get(), std::make_pair(true, kLiveNote));
  }
  EXPECT_FALSE(reads.front().ready()) << "the other vault waited for the queue";

  const auto before = process_cpu_time();
  open.set_value();
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  for (Sent& r : reads) {
    if (r.answer.wait_until(give_up) != std::future_status::ready) {
      ADD_FAILURE() << std::count_if(reads.begin(), reads.end(), [](const Sent& x) { return x.ready(); }) << " of "
                    << count << " answered";
      break;
    }
    EXPECT_EQ(r.answer.get(), std::make_pair(true, kDeadNote));
  }
  const auto spent = process_cpu_time() - before;
  app.join_tasks();
  for (const Sent& r : reads) EXPECT_EQ(*r.answers, 1);
  EXPECT_LE(mount.most_stuck(), 1);
  g_mount = nullptr;
  return spent;
}

// A page syncing a vault on a share that stalls: its reads queue behind the
// folder's lookup, and each ending job plans only what it can change, so
// sixteen times the queue drains for about sixteen times the work, where
// planning over the whole queue at each end would cost two hundred and fifty
// times as much.
TEST(DeadFolderQueue, ThousandsOfQueuedReadsAreAllAnsweredAndAnotherVaultGoesFirst) {
  constexpr int kFew = 125, kMany = 16 * kFew;
  auto few = std::chrono::nanoseconds::max(), many = std::chrono::nanoseconds::max();
  for (int run = 0; run < 2 && !HasFailure(); ++run) {
    few = std::min(few, drain_queued_reads(kFew));
    many = std::min(many, drain_queued_reads(kMany));
  }
  const double ratio = static_cast<double>(many.count()) / static_cast<double>(std::max(few.count(), std::int64_t{1}));
  EXPECT_LT(ratio, 16.0 * 16 / 4) << "16 times the queue cost " << ratio << " times as much to drain";
}

// --- folder lookups the test holds and lets go

// Folder keys by name; a name may be held, so its lookup hangs until let go.
class Lookups {
 public:
  void name(std::string root, std::string key, bool held = false) {
    std::lock_guard lock(mutex_);
    keys_[std::move(root)] = {std::move(key), held};
  }
  void let_go(const std::string& root) {
    std::lock_guard lock(mutex_);
    keys_[root].held = false;
    changed_.notify_all();
  }
  void let_all_go() {
    std::lock_guard lock(mutex_);
    for (auto& [_, key] : keys_) key.held = false;
    changed_.notify_all();
  }
  FolderKey key_fn() {
    return [this](std::string_view root) {
      std::unique_lock lock(mutex_);
      auto& entry = keys_[std::string(root)];
      changed_.wait(lock, [&] { return !entry.held; });
      return entry.key;
    };
  }

 private:
  struct Key {
    std::string key;
    bool held = false;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Key> keys_;
};

// One note that jobs read and write, and what they saw, in order.
class Note {
 public:
  std::function<void()> write(std::string text, std::chrono::milliseconds takes = 0ms) {
    return [this, text, takes] {
      enter();
      std::this_thread::sleep_for(takes);
      std::lock_guard lock(mutex_);
      text_ = text;
      leave();
    };
  }
  std::function<void()> read(std::string* into) {
    return [this, into] {
      enter();
      std::lock_guard lock(mutex_);
      *into = text_;
      leave();
    };
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int most_at_once() { return most_; }
  // A body that holds on until `gate` opens, counted as running in here.
  std::function<void()> held(std::shared_future<void> gate) {
    return [this, gate] {
      enter();
      gate.wait();
      leave();
    };
  }

 private:
  void enter() {
    int now = ++running_;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
  }
  void leave() { --running_; }
  std::mutex mutex_;
  std::string text_ = "old";
  std::atomic<int> running_ = 0;
  std::atomic<int> most_ = 0;
};

// Waits for `done` to hold, up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kHang) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One folder under three names: "/m/vault", whose lookup hangs until let go,
// "/m/vault/" and the link "/m/link", whose lookups answer at once.
struct StuckSpelling {
  static constexpr auto bound = 50ms;
  FakeApp app;
  Lookups lookups;
  Note note;
  std::shared_ptr<CommandLanes> lanes;
  StuckSpelling() {
    lookups.name("/m/vault", "inode:7", /*held=*/true);
    lookups.name("/m/vault/", "inode:7");
    lookups.name("/m/link", "inode:7");
    lanes = std::make_shared<CommandLanes>(app, 8, lookups.key_fn(), bound);
  }
  // The tasks use the lookups and the note: they end first.
  ~StuckSpelling() { app.join_tasks(); }
};

// A save known by its text alone while the folder's lookup hung learns the
// folder when that lookup answers, so a call through a link still comes
// after it.
TEST(CommandLanes, CallsKnownByTextAloneLearnTheFolderWhenALookupOfThatTextAnswers) {
  for (bool second_is_save : {false, true}) {
    SCOPED_TRACE(second_is_save ? "a save through the link" : "a read through the link");
    StuckSpelling folder;
    auto& [app, lookups, note, lanes] = folder;
    constexpr auto bound = StuckSpelling::bound;
    std::atomic<int> ended = 0;
    auto counted = [&](std::function<void()> body) {
      return [&ended, body] {
        body();
        ++ended;
      };
    };
    lanes->submit({vault_lane("/m/vault", true)}, counted(note.write("W1", 100ms)));
    std::this_thread::sleep_for(bound + 30ms);
    // Past the bound: this spelling gets no lookup of its own.
    lanes->submit({vault_lane("/m/vault/", true)}, counted(note.write("W2", 50ms)));
    lookups.let_go("/m/vault");
    ASSERT_TRUE(eventually([&] { return note.most_at_once() > 0; }));
    std::string seen;
    if (second_is_save) {
      lanes->submit({vault_lane("/m/link", true)}, counted(note.write("W3")));
    } else {
      lanes->submit({vault_lane("/m/link", false)}, counted(note.read(&seen)));
    }
    ASSERT_TRUE(eventually([&] { return ended == 3; }));
    if (second_is_save) {
      EXPECT_EQ(note.text(), "W3");
    } else {
      EXPECT_EQ(seen, "W2");
    }
    EXPECT_EQ(note.most_at_once(), 1);
    app.join_tasks();
  }
}

TEST(CommandLanes, TheLaneLimitHoldsForCallsThatLearnedTheirFolderLate) {
  StuckSpelling folder;
  auto& [app, lookups, note, lanes] = folder;
  constexpr auto bound = StuckSpelling::bound;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  lanes->submit({vault_lane("/m/vault", true)}, note.write("W1"));
  std::this_thread::sleep_for(bound + 30ms);
  for (int i = 0; i < 3; ++i) lanes->submit({vault_lane("/m/vault/", false)}, note.held(gate));
  lookups.let_go("/m/vault");
  // The three reads run once the save is done, and hold on.
  ASSERT_TRUE(eventually([&] { return note.most_at_once() == 3; }));
  // A read through the link finds the folder's lane full. One read: a second
  // could find the link's lookup past the bound, and be known by the link's
  // text alone, as the worker may.
  lanes->submit({vault_lane("/m/link", false)}, note.held(gate));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(note.most_at_once(), 3);
  open.set_value();
  ASSERT_TRUE(eventually([&] { return lanes->pending() == 0; }));
  EXPECT_EQ(note.most_at_once(), 3);
  app.join_tasks();
}

// A hold ends at its bound without a thread of its own; a job it frees that
// finds no thread waits and is tried again, holding no other hold up.
TEST(CommandLanes, AHoldEndsAtItsBoundWhenTheHostHasNoThreadToGive) {
  constexpr auto bound = 150ms;
  LosingApp app;
  Lookups lookups;
  lookups.name("/dead", "inode:1", /*held=*/true);
  lookups.name("/dead2", "inode:2", /*held=*/true);
  lookups.name("/dead3", "inode:6", /*held=*/true);
  lookups.name("/live", "inode:3");
  lookups.name("/live2", "inode:4");
  lookups.name("/live3", "inode:5");
  auto lanes = std::make_shared<CommandLanes>(app, 8, lookups.key_fn(), bound);
  std::atomic<bool> saved = false;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> long_save_began = false, later_saved = false;

  // No thread for anything but the dead folder's lookup: the save waits for
  // the bound, with no task to time it.
  lanes->submit({vault_lane("/dead", true)}, [] {});
  app.mode = LosingApp::Mode::Throw;
  lanes->submit({vault_lane("/live", true)}, [&] { saved = true; });
  app.mode = LosingApp::Mode::Run;
  EXPECT_TRUE(eventually([&] { return saved.load(); }));

  // Freed while no thread can be had: it waits, and the next hold is timed
  // all the same while it runs.
  lanes->submit({vault_lane("/dead2", true)}, [] {});
  lanes->submit({vault_lane("/live2", true)}, [&] {
    long_save_began = true;
    gate.wait();
  });
  const int before = app.thrown;
  app.mode = LosingApp::Mode::Throw;
  // The timer frees the save at the bound and asks for a thread in vain;
  // unless the save was free before the host lost its threads (this thread
  // held up past the bound), or its own lookup, on a thread of its own,
  // answered only past the bound and ran it there. Whichever came, the host
  // gets its threads back only then.
  ASSERT_TRUE(eventually([&] { return app.thrown > before || long_save_began.load(); }));
  if (app.thrown > before) {
    EXPECT_FALSE(long_save_began) << "a save that found no thread ran all the same";
  }
  app.mode = LosingApp::Mode::Run;
  ASSERT_TRUE(eventually([&] { return long_save_began.load(); }));
  lanes->submit({vault_lane("/dead3", true)}, [] {});
  lanes->submit({vault_lane("/live3", true)}, [&] { later_saved = true; });
  EXPECT_TRUE(eventually([&] { return later_saved.load(); }));

  open.set_value();
  lookups.let_all_go();
  ASSERT_TRUE(eventually([&] { return lanes->pending() == 0; }));
  app.join_tasks();
}

// A host that ran or started a task and then failed has started it all the
// same: its body runs once, whether a submit or a hold's timer asked for the
// thread, and later jobs on every lane still run.
TEST(CommandLanes, ATaskTheHostStartedBeforeFailingIsNeitherRunAgainNorTakenBack) {
  constexpr auto bound = 100ms;
  for (auto failing : {LosingApp::Mode::RunThenThrow, LosingApp::Mode::ThreadThenThrow}) {
    SCOPED_TRACE(failing == LosingApp::Mode::RunThenThrow ? "ran it, then failed" : "started a thread, then failed");
    Lookups lookups;
    lookups.name("/dead", "inode:1", /*held=*/true);
    lookups.name("/live", "inode:2");
    LosingApp app;
    auto lanes = std::make_shared<CommandLanes>(app, 8, lookups.key_fn(), bound);
    std::atomic<int> lane_runs = 0, folder_runs = 0, timed_runs = 0, later_runs = 0;

    // Through a submit, on a lane and on a folder (whose lookup is a task too).
    app.mode = failing;
    lanes->submit(write("a"), [&] { ++lane_runs; });
    lanes->submit({vault_lane("/live", true)}, [&] { ++folder_runs; });
    app.mode = LosingApp::Mode::Run;
    ASSERT_TRUE(eventually([&] { return lanes->pending() == 0; }));

    // Through the timer: a save held by another folder's young lookup is
    // freed at the bound, and the host fails as it starts the save; unless
    // the save was free before (this thread held up past the bound), or its
    // own lookup, on a thread of its own, answered only past the bound and
    // ran it there. The host fails until one of them has come.
    lanes->submit({vault_lane("/dead", true)}, [] {});
    app.mode = failing;
    lanes->submit({vault_lane("/live", true)}, [&] { ++timed_runs; });
    const int before = app.thrown;
    ASSERT_TRUE(eventually([&] { return app.thrown > before || timed_runs > 0; }));
    app.mode = LosingApp::Mode::Run;
    ASSERT_TRUE(eventually([&] { return timed_runs > 0; }));

    for (const Lanes& later : {write("a"), read("b"), Lanes{vault_lane("/live", false)}, Lanes{}}) {
      lanes->submit(later, [&] { ++later_runs; });
    }
    EXPECT_TRUE(eventually([&] { return later_runs == 4; }));
    lookups.let_all_go();
    EXPECT_TRUE(eventually([&] { return lanes->pending() == 0; }));
    app.join_tasks();
    EXPECT_EQ(lane_runs, 1);
    EXPECT_EQ(folder_runs, 1);
    EXPECT_EQ(timed_runs, 1);
    EXPECT_EQ(later_runs, 4);
  }
}

// A body that queues a held save as the host is destroyed: the hold arms a
// timer once the host has stopped its timers, and the host starts no thread
// for it that nobody would join.
TEST(CommandLanes, AHoldArmedWhileTheHostIsDestroyedStartsNoTimerThread) {
  Lookups lookups;  // the tasks use it until the host has joined them
  lookups.name("/a", "inode:1", /*held=*/true);
  lookups.name("/b", "inode:2");
  std::optional<FakeApp> app(std::in_place);
  auto lanes = std::make_shared<CommandLanes>(*app, 8, lookups.key_fn(), kHang);
  // The host's timer thread, which it stops first when destroyed.
  std::promise<pid_t> timer_thread;
  app->post_to_main_after(0ms, [&] { timer_thread.set_value(::gettid()); });
  const auto timer_entry = "/proc/self/task/" + std::to_string(timer_thread.get_future().get());
  std::atomic<bool> saved = false;
  lanes->submit({vault_lane("/a", false)}, [] {});  // its lookup hangs, young for a minute
  lanes->submit({}, [&] {
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(timer_entry); }));
    // /a's young lookup holds the save, which arms a timer.
    lanes->submit({vault_lane("/b", true)}, [&] { saved = true; });
    lookups.let_go("/a");
  });
  app.reset();  // joins every task: the body, the lookups and the save
  EXPECT_TRUE(saved);
  EXPECT_EQ(lanes->pending(), 0u);
}

// --- the whole contract, on random jobs

// Names of two folders: "a" under three names (two spellings of one text and
// a link), "b" under one; and the runner's and the close choice's lanes.
struct Name {
  const char* root;  // a folder's, or the lane's key
  const char* folder;  // the real folder, or nullptr for a lane
};
const Name kNames[] = {{"/m/a", "a"}, {"/m/a/", "a"}, {"/m/link-a", "a"}, {"/m/b", "b"},
                       {kAgentLane.data(), nullptr}, {kCloseChoiceLane.data(), nullptr}};

// How a name's lookup answers in one round.
enum class Answer { AtOnce, Late, PastTheBound, WhenTheFolderIsBack };

struct RandomJob {
  std::vector<std::pair<int, bool>> lanes;  // name, write
  std::chrono::microseconds body;
  bool latched = false;  // holds its lane until the round's jobs are all in
  int start = -1, end = -1;  // on the event clock
  std::chrono::steady_clock::time_point submitted, started;
};

// A kind of round: mixed jobs for few places, or reads crowding in on
// several lanes at once while two lanes are full, with places for more.
struct Mix {
  const char* what;
  int rounds;
  std::size_t max_running;
  std::size_t jobs;
  bool crowded;
};
const Mix kMixes[] = {{"mixed", 10, 4, 40, false}, {"crowded", 6, 8, 60, true}};

TEST(CommandLanesContract, RandomJobsKeepOrderLimitsAndAllRun) {
  // How late the troubled lookups are, against this bound.
  constexpr auto kBound = 150ms;
  std::mt19937 random(20261215);
  std::vector<const Mix*> rounds;
  for (const Mix& mix : kMixes) rounds.insert(rounds.end(), mix.rounds, &mix);
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const Mix& mix = *rounds[round];
    SCOPED_TRACE(std::string(mix.what) + ", round " + std::to_string(round));
    const std::size_t max_running = mix.max_running;
    // Per folder: every lookup within the bound, or any kind of trouble.
    std::map<std::string, bool> troubled = {{"a", random() % 2 == 0}, {"b", random() % 2 == 0}};
    std::map<std::string, Answer> answers;
    for (const Name& n : kNames) {
      if (!n.folder) continue;
      answers[n.root] = troubled[n.folder] ? static_cast<Answer>(random() % 4)
                                           : (random() % 2 ? Answer::AtOnce : Answer::Late);
    }
    // Without trouble the lookups have a minute: none passes that bound,
    // however busy the machine, so every order is owed.
    const std::chrono::milliseconds bound = troubled["a"] || troubled["b"] ? kBound : kHang;
    std::mutex back_mutex;
    std::condition_variable back_changed;
    bool back = false;
    FakeApp app;
    auto lanes = std::make_shared<CommandLanes>(
        app, max_running,
        [&](std::string_view root) {
          switch (answers.at(std::string(root))) {
            case Answer::AtOnce:
              break;
            case Answer::Late:
              std::this_thread::sleep_for(kBound / 20);
              break;
            case Answer::PastTheBound:
              std::this_thread::sleep_for(kBound * 3 / 2);
              break;
            case Answer::WhenTheFolderIsBack: {
              std::unique_lock lock(back_mutex);
              back_changed.wait(lock, [&] { return back; });
              break;
            }
          }
          for (const Name& n : kNames) {
            if (root == n.root) return std::string("inode:") + n.folder;
          }
          return std::string("?");
        },
        bound);

    std::vector<RandomJob> jobs;
    jobs.reserve(2 * kLaneRunningLimit + mix.jobs);  // the bodies point into it
    if (mix.crowded) {
      // First the runner's and the close choice's lanes are filled by reads
      // that hold on until every job of the round is in, so the others come
      // while two lanes are full.
      for (int lane : {4, 5}) {
        for (std::size_t i = 0; i < kLaneRunningLimit; ++i) {
          RandomJob& job = jobs.emplace_back();
          job.lanes.emplace_back(lane, false);
          job.body = std::chrono::microseconds(0);
          job.latched = true;
        }
      }
    }
    const std::size_t latched = jobs.size();
    for (std::size_t i = 0; i < mix.jobs; ++i) {
      RandomJob& job = jobs.emplace_back();
      if (mix.crowded) {
        // Mostly reads; every other job names a second lane, now and then a
        // third.
        int lanes_named = random() % 2 == 0 ? 1 : (random() % 4 == 0 ? 3 : 2);
        while (lanes_named-- > 0) job.lanes.emplace_back(random() % std::size(kNames), random() % 8 == 0);
        job.body = std::chrono::microseconds(random() % 4000);
        continue;
      }
      job.lanes.emplace_back(random() % std::size(kNames), random() % 5 < 2);
      // Now and then a folder and the runner's lane together.
      if (random() % 8 == 0 && kNames[job.lanes[0].first].folder) job.lanes.emplace_back(4, random() % 2 == 0);
      job.body = std::chrono::microseconds(random() % 1500);
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool all_in = false;
    std::size_t latched_started = 0;
    // Whichever way the round ends, nothing is left holding on, or the host
    // would wait for it for ever.
    struct LetGo {
      std::function<void()> go;
      ~LetGo() { go(); }
    } let_go{[&] {
      {
        std::lock_guard lock(mutex);
        all_in = true;
        changed.notify_all();
      }
      std::lock_guard lock(back_mutex);
      back = true;
      back_changed.notify_all();
    }};
    int clock = 0;
    std::map<std::string, int> running, most;
    auto counted_as = [&](const RandomJob& job) {
      // Each lane once per job: by its real folder and by its cleaned text.
      std::set<std::string> keys = {"all"};
      for (auto [name, write] : job.lanes) {
        const Name& n = kNames[name];
        if (n.folder) {
          keys.insert(std::string("folder:") + n.folder);
          keys.insert(folder_text_key(n.root));
        } else {
          keys.insert(std::string("lane:") + n.root);
        }
      }
      return keys;
    };
    auto submit = [&](RandomJob& job) {
      Lanes named;
      for (auto [name, write] : job.lanes) {
        const Name& n = kNames[name];
        named.push_back(n.folder ? vault_lane(n.root, write) : Lane{n.root, write});
      }
      job.submitted = std::chrono::steady_clock::now();
      lanes->submit(std::move(named), [&, keys = counted_as(job), job = &job] {
        job->started = std::chrono::steady_clock::now();
        {
          std::unique_lock lock(mutex);
          job->start = clock++;
          for (const auto& key : keys) most[key] = std::max(most[key], ++running[key]);
          if (job->latched) {
            ++latched_started;
            changed.notify_all();
            changed.wait(lock, [&] { return all_in; });
          }
        }
        std::this_thread::sleep_for(job->body);
        std::lock_guard lock(mutex);
        job->end = clock++;
        for (const auto& key : keys) --running[key];
      });
    };
    for (std::size_t j = 0; j < latched; ++j) submit(jobs[j]);
    if (latched > 0) {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return latched_started == latched; }))
          << latched_started << " of the " << latched << " reads that fill two lanes started";
      EXPECT_EQ(running["lane:" + std::string(kAgentLane)], static_cast<int>(kLaneRunningLimit));
      EXPECT_EQ(running["lane:" + std::string(kCloseChoiceLane)], static_cast<int>(kLaneRunningLimit));
    }
    for (std::size_t j = latched; j < jobs.size(); ++j) {
      submit(jobs[j]);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (mix.crowded ? 400 : 3000)));
    }
    {
      std::lock_guard lock(mutex);
      all_in = true;
      changed.notify_all();
    }
    std::this_thread::sleep_for(kBound * 2);
    {
      std::lock_guard lock(back_mutex);
      back = true;
      back_changed.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return lanes->pending() == 0; }));
    app.join_tasks();

    // A folder's order across its names, and its lane limit, are owed while
    // its lookups answer within the bound, which on a busy machine even a
    // lookup that answers at once may not. A name's lookup is started by a
    // job that names it and then waits for it, and the bound counts from that
    // job's submission; a job naming it later waits for that lookup or a
    // later one. So they all answered in time when each job on a folder, or
    // a later job on the same name, started within the bound of its
    // submission.
    auto names = [](const RandomJob& job, int name) {
      return std::any_of(job.lanes.begin(), job.lanes.end(), [&](const auto& lane) { return lane.first == name; });
    };
    std::map<std::string, bool> in_time = {{"a", true}, {"b", true}};
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      for (auto [name, write] : jobs[j].lanes) {
        if (!kNames[name].folder) continue;
        const auto deadline = jobs[j].submitted + bound;
        auto vouches = [&](const RandomJob& later) { return names(later, name) && later.started < deadline; };
        if (std::none_of(jobs.begin() + static_cast<std::ptrdiff_t>(j), jobs.end(), vouches)) {
          in_time[kNames[name].folder] = false;
        }
      }
    }
    if (bound == kHang) {
      EXPECT_TRUE(in_time["a"] && in_time["b"]) << "a job waited a minute in a round without trouble";
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      ASSERT_GE(jobs[j].end, 0) << "job " << j << " never ran";
      for (std::size_t i = 0; i < j; ++i) {
        // Earlier job i and later job j conflict on a lane both name, unless
        // the order across a folder's names may have been given up for a
        // lookup that passed the bound.
        bool must_wait = false;
        for (auto [x, x_writes] : jobs[i].lanes) {
          for (auto [y, y_writes] : jobs[j].lanes) {
            const Name &a = kNames[x], &b = kNames[y];
            if (!(x_writes || y_writes)) continue;
            if (!a.folder || !b.folder) {
              must_wait |= !a.folder && !b.folder && std::string_view(a.root) == b.root;
            } else if (std::string_view(a.folder) == b.folder) {
              must_wait |= folder_text_key(a.root) == folder_text_key(b.root) || in_time[a.folder];
            }
          }
        }
        if (must_wait) {
          EXPECT_LT(jobs[i].end, jobs[j].start) << "job " << j << " ran beside job " << i << " before it";
        }
      }
    }
    EXPECT_LE(most["all"], static_cast<int>(max_running));
    for (const auto& [key, count] : most) {
      // The limit holds per text always, per folder while its names agree.
      const bool late_folder = key.starts_with("folder:") && !in_time[key.substr(7)];
      if (key != "all" && !late_folder) {
        EXPECT_LE(count, static_cast<int>(kLaneRunningLimit)) << key;
      }
    }
  }
}

}  // namespace
}  // namespace quarn_desktop::lib
