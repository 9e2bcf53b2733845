// The ordered worker: which jobs may overlap, which wait, and that calls
// through the dispatcher keep the results of running them one by one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

#include "host/testing/fake_app.hpp"
#include "src/lib/command_lanes.hpp"
#include "src/lib/dispatcher.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using namespace std::chrono_literals;

// Jobs that each wait for their own release, recording when they start.
class Gates {
 public:
  std::function<void()> job(int id) {
    return [this, id] {
      std::unique_lock lock(mutex_);
      started_.push_back(id);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.contains(id); });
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
    changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    return started_;
  }
  // What has started after giving any job that could start a moment.
  std::vector<int> settled(std::size_t count) {
    auto now = started(count);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  std::set<int> released_;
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

// A host that loses tasks, or cannot start any.
class LosingApp : public FakeApp {
 public:
  enum class Mode { Run, Drop, Throw } mode = Mode::Run;
  void spawn_task(std::function<void()> task) override {
    if (mode == Mode::Drop) return;
    if (mode == Mode::Throw) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    FakeApp::spawn_task(std::move(task));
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
}

TEST(CommandLanes, VaultLanesCompareCleanedFolderText) {
  EXPECT_EQ(vault_lane("/home/u/notes"), vault_lane("/home/u/notes/"));
  EXPECT_EQ(vault_lane("/home/u/notes"), vault_lane("/home/u/./notes//"));
  EXPECT_NE(vault_lane("/home/u/notes"), vault_lane("/home/u/notes2"));
  EXPECT_NE(vault_lane("/"), vault_lane(""));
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
  ASSERT_TRUE(label.ready(10s));
  ASSERT_TRUE(other_note.ready(10s));
  EXPECT_EQ(other_note.answer.get(), std::make_pair(true, std::string(R"("bee")")));
  // The change waits for the listing asked before it, the read for the change.
  EXPECT_FALSE(written.ready(50ms));
  EXPECT_FALSE(read_back.ready());
  EXPECT_FALSE(listing.ready());

  gate.set_value();
  ASSERT_TRUE(read_back.ready(10s));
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

}  // namespace
}  // namespace quarn_desktop::lib
