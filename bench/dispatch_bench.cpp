// Cost of one page command through the dispatcher, answer included. Commands
// on the ordered worker (close_behavior_get, vault_read here) are timed until
// their answer comes back, the worker's task included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "host/testing/fake_app.hpp"
#include "src/activity/activity.hpp"
#include "src/lib/dispatcher.hpp"

namespace {

using namespace quarn_desktop;

host::testing::FakeApp& app() {
  // Made once and never freed, so it outlives every benchmark and any task it started. It holds
  // the activity state the activity commands use and a config folder in the temporary directory.
  static auto* fake = [] {
    auto* a = new host::testing::FakeApp();
    a->manage(std::make_shared<activity::ActivityState>(activity::new_activity(true)));
    a->config_dir_ = std::filesystem::temp_directory_path() / "quarn-dispatch-bench";
    return a;
  }();
  return *fake;
}

// Sends one command per iteration and blocks until its answer arrives. Commands handed to the
// ordered worker are therefore timed to completion.
void call(benchmark::State& state, const std::string& command, const std::string& body) {
  std::atomic<std::size_t> bytes = 0;
  for (auto _ : state) {
    std::atomic<bool> answered = false;
    host::Invoke invoke;
    invoke.command = command;
    invoke.body = body;
    // The responder may run on another thread; notify_one wakes the wait below once the answer's
    // bytes are counted.
    invoke.responder = host::Responder([&](bool, std::string json) {
      bytes += json.size();
      answered.store(true);
      answered.notify_one();
    });
    benchmark::DoNotOptimize(lib::invoke_handler(app(), invoke));
    { host::Invoke dropped = std::move(invoke); }  // an unknown name is answered when dropped
    answered.wait(false);
    // Joins the tasks the command started, so no worker task from one iteration runs into the
    // next.
    app().join_tasks();
  }
  // Keeps the byte count observable, so building the answers is not optimized away.
  benchmark::DoNotOptimize(bytes.load());
}

std::string hundred_entries() {
  // For example, entry 0 is forty 'a' then ".exe", entry 1 forty 'b', and entry 26 is 'a' again,
  // since the letter cycles through the 26 lowercase ones.
  std::string body = R"({"enabled":false,"excluded":[)";
  for (int i = 0; i < 100; ++i) body += (i ? ",\"" : "\"") + std::string(40, 'a' + i % 26) + ".exe\"";
  return body + "]}";
}

// A folder with one small note, for a vault command.
const std::string& vault_root() {
  // Created on the first call and reused after that; note.md is rewritten once per program run.
  static const std::string root = [] {
    auto dir = std::filesystem::temp_directory_path() / "quarn-dispatch-bench-vault";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "note.md") << "# A note\n";
    return dir.string();
  }();
  return root;
}

void BM_ActivityStatus(benchmark::State& s) { call(s, "activity_status", "{}"); }
void BM_ActivityConfigure100(benchmark::State& s) { call(s, "activity_configure", hundred_entries()); }
void BM_CloseBehaviorGetNoFile(benchmark::State& s) { call(s, "close_behavior_get", "{}"); }
// "enabled" is given as a number here, so this times the answer to an argument that fails to read.
void BM_ArgumentError(benchmark::State& s) { call(s, "activity_configure", R"({"enabled":1})"); }
// One letter short of vault_read, so the name is unknown and the answer comes only when the invoke
// is dropped.
void BM_UnknownName(benchmark::State& s) { call(s, "vault_rea", "{}"); }
void BM_VaultReadSmallNote(benchmark::State& s) {
  call(s, "vault_read", R"({"root":")" + vault_root() + R"(","path":"note.md"})");
}

BENCHMARK(BM_ActivityStatus);
BENCHMARK(BM_ActivityConfigure100);
BENCHMARK(BM_CloseBehaviorGetNoFile);
BENCHMARK(BM_ArgumentError);
BENCHMARK(BM_UnknownName);
BENCHMARK(BM_VaultReadSmallNote);

}  // namespace
