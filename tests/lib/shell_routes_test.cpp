// The real route tables, the activity commands and the close choice store,
// through the dispatcher with the fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "host/testing/fake_app.hpp"
#include "src/activity/activity.hpp"
#include "src/lib/close_choice.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/support/files.hpp"
#include "tests/cpu_time.hpp"

namespace quarn_desktop::lib {
namespace {

namespace fs = std::filesystem;
using host::testing::FakeApp;
using support::Json;

// The page's 27 commands.
const std::set<std::string> kCommands = {
    "activity_status", "activity_configure", "activity_clear", "agent_status",     "agent_configure",
    "agent_start",     "agent_stop",         "close_ui_ready", "close_decide",     "close_behavior_get",
    "close_behavior_set", "overlay_open",    "overlay_close",  "overlay_hide",     "overlay_show",
    "overlay_set_pinned", "vault_pick_folder", "vault_list",   "vault_read",       "vault_write",
    "vault_trash",     "vault_restore",      "vault_claim",    "vault_release",    "vault_watch",
    "vault_unwatch",   "vault_device_label",
};

// The seen set is shared across all three tables, so a name routed in two tables counts as a
// duplicate. Every name must belong to kCommands, only vault_pick_folder may be async, and every
// route needs a run function.
TEST(Routes, OnlyPageCommandsEachOnceAndOnlyThePickerAsync) {
  std::set<std::string_view> seen;
  for (auto table : {shell_routes(), vault_routes(), agent_routes()}) {
    for (const auto& route : table) {
      EXPECT_TRUE(kCommands.count(std::string(route.name))) << route.name;
      EXPECT_TRUE(seen.insert(route.name).second) << route.name << " routed twice";
      EXPECT_EQ(route.async, route.name == "vault_pick_folder") << route.name;
      EXPECT_NE(route.run, nullptr) << route.name;
    }
  }
  // These five commands must be routed. Other page commands may be missing from the tables.
  for (std::string_view name :
       {"activity_status", "activity_configure", "activity_clear", "close_behavior_get", "close_behavior_set"}) {
    EXPECT_TRUE(seen.count(name)) << name;
  }
}

// Commands whose bodies are not wired in are the host's "not found", never a
// made-up success; near misses of every name are unknown.
TEST(Routes, UnroutedAndNearMissNamesAreNotFound) {
  // The test collects page commands with no route, plus near misses of every name. Each of them
  // must come back untaken with the host's not-found text.
  FakeApp app;
  std::vector<std::string> unknown;
  for (const auto& name : kCommands) {
    if (find_route(name) == nullptr) unknown.push_back(name);
    std::string upper = name;
    // The first letter is uppercased, for example vault_list becomes Vault_list.
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    // The variants add a space at either end, drop the last or the first character, add a newline,
    // or add a trailing NUL that the string's length keeps.
    for (std::string variant : {upper, name + " ", " " + name, name.substr(0, name.size() - 1), name.substr(1),
                                name + "\n", std::string(name.c_str(), name.size()) + '\0'}) {
      // A variant is skipped when it happens to be another real command, such as a dropped
      // character that lands on a valid name.
      if (!kCommands.count(variant)) unknown.push_back(variant);
    }
  }
  for (const auto& name : unknown) {
    auto answer = app.invoke(invoke_handler, name);
    EXPECT_FALSE(answer.taken) << name;
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

// ---- activity commands

std::uint64_t now_ms() {
  // Returns wall-clock milliseconds since the epoch. It is used to bracket startedAt values.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Each test gets fresh activity state built with true, which the UnsupportedRefusesToTurnOn case
// shows is the supported flag. The state is handed to the fake app so commands can reach it.
struct ActivityFixture : ::testing::Test {
  void SetUp() override {
    state = std::make_shared<activity::ActivityState>(activity::new_activity(true));
    app.manage(state);
  }
  // Requires the command to be routed and to succeed, then parses its JSON answer.
  Json answer(const std::string& command, const std::string& body = "{}") {
    auto a = app.invoke(invoke_handler, command, body);
    EXPECT_TRUE(a.taken);
    EXPECT_TRUE(a.ok) << a.json;
    return Json::parse(a.json);
  }
  // Requires the command to be routed and to fail, then returns the error text.
  std::string error(const std::string& command, const std::string& body = "{}") {
    auto a = app.invoke(invoke_handler, command, body);
    EXPECT_TRUE(a.taken);
    EXPECT_FALSE(a.ok) << a.json;
    return a.error();
  }
  // Copies the stored status out while holding the record's lock.
  activity::ActivityStatus record() { return **state->record.lock(); }
  // Puts known non-zero counters in place, so tests can tell whether configure keeps them or clear
  // resets them.
  void set_counters() {
    auto guard = state->record.lock();
    (*guard)->active_seconds = 30;
    (*guard)->idle_seconds = 15;
    (*guard)->switches = 2;
    (*guard)->samples = 3;
    (*guard)->started_at = 1234;
  }

  FakeApp app;
  std::shared_ptr<activity::ActivityState> state;
};

TEST_F(ActivityFixture, FreshStatus) {
  auto before = now_ms();
  auto fresh = std::make_shared<activity::ActivityState>(activity::new_activity(true));
  app.manage(fresh);
  // The null state and the unknown other key in the body are ignored.
  auto status = answer("activity_status", R"({"state":null,"other":1})");
  auto started = status["startedAt"].get<std::uint64_t>();
  EXPECT_GE(started, before);
  EXPECT_LE(started, now_ms());
  // startedAt is bounded above, then zeroed so the whole answer, key order included, can be
  // compared as text.
  status["startedAt"] = 0;
  EXPECT_EQ(status.dump(),
            R"({"supported":true,"enabled":false,"startedAt":0,"activeSeconds":0,"idleSeconds":0,)"
            R"("switches":0,"samples":0,"excluded":[]})");
}

TEST_F(ActivityFixture, ConfigureKeepsCountersAndCleansList) {
  set_counters();
  Json list = Json::array();
  // The test sends 150 entries and makes the first one 120 characters long.
  for (int i = 0; i < 150; ++i) list.push_back("p" + std::to_string(i) + ".exe");
  list[0] = std::string(120, 'x');
  auto status = answer("activity_configure", Json{{"enabled", true}, {"excluded", list}}.dump());
  EXPECT_EQ(status["enabled"], true);
  // The list is cut to its first 100 entries, and each entry to 100 characters. Order is kept, so
  // index 99 is p99.exe.
  ASSERT_EQ(status["excluded"].size(), 100u);
  EXPECT_EQ(status["excluded"][0], std::string(100, 'x'));
  EXPECT_EQ(status["excluded"][99], "p99.exe");
  EXPECT_EQ(status["activeSeconds"], 30);
  EXPECT_EQ(status["startedAt"], 1234);

  // A second configure replaces the list completely, keeps the entry's case and leaves the
  // counters alone.
  status = answer("activity_configure", R"({"enabled":false,"excluded":["CHROME.EXE"]})");
  EXPECT_EQ(status.dump(),
            R"({"supported":true,"enabled":false,"startedAt":1234,"activeSeconds":30,"idleSeconds":15,)"
            R"("switches":2,"samples":3,"excluded":["CHROME.EXE"]})");
  // The stored record renders to exactly the answer that was sent back.
  EXPECT_EQ(activity::activity_status_json(record()), status);
}

TEST_F(ActivityFixture, ClearWhileOnStopsCounting) {
  answer("activity_configure", R"({"enabled":true,"excluded":["a"]})");
  set_counters();
  auto before = now_ms();
  // Clear turns recording off, empties the list, zeroes the counters and restarts startedAt at the
  // current time. The state key in the body is ignored.
  auto status = answer("activity_clear", R"({"state":5})");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["excluded"], Json::array());
  EXPECT_EQ(status["samples"], 0);
  EXPECT_EQ(status["activeSeconds"], 0);
  EXPECT_GE(status["startedAt"].get<std::uint64_t>(), before);
  EXPECT_FALSE(record().enabled);
}

TEST_F(ActivityFixture, BadArgumentsChangeNothing) {
  answer("activity_configure", R"({"enabled":true,"excluded":["keep"]})");
  auto kept = record();
  // Each bad body fails with an error that names the key, the command and the reason. A missing
  // key and a wrong type are reported differently.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"excluded":[]})",
       "invalid args `enabled` for command `activity_configure`: command activity_configure missing required key "
       "enabled"},
      {R"({"enabled":"false","excluded":[]})",
       "invalid args `enabled` for command `activity_configure`: invalid type: string \"false\", expected a "
       "boolean"},
      {R"({"enabled":false})",
       "invalid args `excluded` for command `activity_configure`: command activity_configure missing required key "
       "excluded"},
      {R"({"enabled":false,"excluded":"a.exe"})",
       "invalid args `excluded` for command `activity_configure`: invalid type: string \"a.exe\", expected a "
       "sequence"},
      {R"({"enabled":false,"excluded":null})",
       "invalid args `excluded` for command `activity_configure`: invalid type: null, expected a sequence"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(error("activity_configure", body), text) << body;
  // The record is unchanged afterwards, so arguments are checked before anything is stored.
  EXPECT_EQ(record(), kept);
}

TEST_F(ActivityFixture, UnsupportedRefusesToTurnOn) {
  auto unsupported = std::make_shared<activity::ActivityState>(activity::new_activity(false));
  app.manage(unsupported);
  EXPECT_EQ(error("activity_configure", R"({"enabled":true,"excluded":["a"]})"),
            "Activity estimates are available on Windows only");
  EXPECT_TRUE((*unsupported->record.lock())->excluded.empty());
  auto status = answer("activity_configure", R"({"enabled":false,"excluded":["a"]})");
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["excluded"], Json::array({"a"}));
  EXPECT_EQ(answer("activity_clear")["supported"], false);
}

TEST_F(ActivityFixture, PoisonedLockAnswersUnavailableForGood) {
  // The guard goes out of scope while the exception unwinds, which the test uses to leave the lock
  // poisoned.
  try {
    auto guard = state->record.lock();
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  // Two rounds show that every activity command keeps answering unavailable. The state does not
  // recover.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(error("activity_status"), "Activity is unavailable");
    EXPECT_EQ(error("activity_configure", R"({"enabled":false,"excluded":[]})"), "Activity is unavailable");
    EXPECT_EQ(error("activity_clear"), "Activity is unavailable");
  }
}

// ---- close choice

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarn-close-XXXXXX").string();
    // mkdtemp replaces the X's in the pattern's own buffer and creates the folder, so the path is
    // the unique name it chose.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload lets removal fail quietly instead of throwing from the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CloseFixture : ::testing::Test {
  void SetUp() override {
    // The config folder points into the temporary folder but is not created. Each test decides
    // what exists there.
    app.config_dir_ = dir.path() / "cfg" / "app.quarn.desktop";
  }
  fs::path file() const { return *app.config_dir_ / "close-behavior.json"; }
  // Creates the folders and writes the bytes exactly, in binary and truncating, so line endings
  // and NULs survive.
  void write(std::string_view bytes) {
    fs::create_directories(*app.config_dir_);
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush());
  }
  std::string get() {
    // The extra state key in the body is ignored.
    auto a = app.invoke(invoke_handler, "close_behavior_get", std::string(R"({"state":1})"));
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  host::testing::Answer set(const std::string& body) { return app.invoke(invoke_handler, "close_behavior_set", body); }
  std::string stored() {
    auto bytes = support::read_file(file());
    return bytes ? *bytes : "<none>";
  }

  TempDir dir;
  FakeApp app;
};

TEST_F(CloseFixture, ReadingTheFile) {
  // These cases show the reading rules. The whole text must be one JSON value with nothing after
  // it. The choice must be exactly tray, quit or ask, given either as a string, a one-element
  // array or a single key mapped to null. Other keys of any type, including duplicated or
  // out-of-range ones, are skipped, but a repeated choice is not. A byte-order mark, a NUL, a
  // trailing comma, a comment, an invalid UTF-8 byte or nesting 200 deep all give ask.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"choice\": \"tray\"\n}", "tray"},
      {R"({"choice":"quit"})", "quit"},
      {R"({"choice":"ask"})", "ask"},
      {" \t\r\n{ \"choice\" :\n\"quit\" } \r\n\t", "quit"},
      {R"({"n":1,"s":"x","b":true,"z":null,"a":[1,{"x":[]}],"o":{"k":1,"k":2},"choice":"tray","f":1.5})", "tray"},
      {R"({"other":1,"other":2,"choice":"quit"})", "quit"},
      {R"({"x":{"choice":1,"choice":2},"choice":"quit"})", "quit"},
      {R"(["tray"])", "tray"},
      {R"({"choice":{"tray":null}})", "tray"},
      // Numbers past the range of a double are skipped like any other value.
      {R"({"x":1e999,"choice":"tray"})", "tray"},
      {R"({"x":[-1e400,{"y":1)" + std::string(400, '0') + R"(}],"choice":"quit"})", "quit"},
      // Everything else asks.
      {R"({"choice":"Tray"})", "ask"},
      {R"({"choice":"tray "})", "ask"},
      {R"({"choice":1})", "ask"},
      {R"({"choice":1e999})", "ask"},
      {R"([1e999])", "ask"},
      {R"({"choice":null})", "ask"},
      {R"({"Choice":"tray"})", "ask"},
      {R"({"choice":"tray","choice":"tray"})", "ask"},
      {R"({"choice":{"tray":1}})", "ask"},
      {R"({"choice":{"tray":null,"quit":null}})", "ask"},
      {"{}", "ask"},
      {R"("tray")", "ask"},
      {"tray", "ask"},
      {"", "ask"},
      {"   ", "ask"},
      {"\xEF\xBB\xBF{\"choice\":\"tray\"}", "ask"},
      {R"(["tray","quit"])", "ask"},
      {"[]", "ask"},
      {R"({"choice":"tray"} x)", "ask"},
      {R"({"choice":"tray"}{})", "ask"},
      {std::string("{\"choice\":\"tray\"}\0", 18), "ask"},
      {std::string("{\"choice\":\"tray\"}\0{\"choice\":\"quit\"}", 35), "ask"},
      {R"({"choice":"tray",})", "ask"},
      {R"({"choice":"tray"/**/})", "ask"},
      {"{\"choice\":\"tray\",\"x\":\"\xFF\"}", "ask"},
      {"{\"choice\":\"tray\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "ask"},
  };
  // Each case overwrites the file and reads it back through the command, which answers with the
  // choice as a JSON string.
  for (const auto& [bytes, choice] : cases) {
    write(bytes);
    EXPECT_EQ(get(), "\"" + choice + "\"") << bytes;
  }
}

// The file is read in time linear in it: read key by key into an ordered
// object, which finds a key by a linear search, 150,000 keys took about half
// a minute. Sixty-four times the keys cost about sixty-four times as much
// when reading is linear (a few times more once the larger file outgrows the
// caches), some four thousand times when it is quadratic.
TEST(CloseChoiceFile, ManyKeysReadInTimeLinearInTheText) {
  struct Case {
    std::string bytes;
    CloseChoice choice;
  };
  // Builds count keys of the form "k0":0,"k1":1,… in three ways: at the top level, nested inside
  // x, and followed by a repeated choice that must still give ask.
  auto with_keys = [](std::size_t count) {
    std::string keys;
    for (std::size_t i = 0; i < count; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return std::vector<Case>{
        {"{" + keys + R"("choice":"tray"})", CloseChoice::Tray},
        {R"({"x":{)" + keys + R"("y":0},"choice":"quit"})", CloseChoice::Quit},
        {"{" + keys + R"("choice":"tray","choice":"tray"})", CloseChoice::Ask},
    };
  };
  // The two sizes are 1,000 and 64,000 keys.
  constexpr std::size_t kFew = 1'000, kMany = 64 * kFew;
  const auto few = with_keys(kFew), many = with_keys(kMany);
  auto read_all = [](const std::vector<Case>& cases) {
    for (const auto& [bytes, choice] : cases) EXPECT_EQ(parse_close_behavior(bytes), choice) << bytes.substr(0, 40);
  };
  const double ratio = quarn_desktop::testing::cpu_time_ratio([&] { read_all(few); }, [&] { read_all(many); });
  // The bound is 64 × 64 / 4 = 1024. That sits well above the roughly 64 expected for linear
  // reading and well below the roughly 4096 of a quadratic one.
  EXPECT_LT(ratio, 64.0 * 64 / 4) << "64 times the keys cost " << ratio << " times as much";
}

TEST_F(CloseFixture, NoFileOrUnreadableFileAsks) {
  // Reading asks when the folder is missing, and asks again when a folder stands where the file
  // should be.
  EXPECT_EQ(get(), R"("ask")");  // no folder at all
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(get(), R"("ask")");
}

TEST_F(CloseFixture, SetWritesExactBytesAndAskDeletes) {
  // Setting ask with no file succeeds, answers null and creates nothing.
  auto a = set(R"({"choice":"ask"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_FALSE(fs::exists(file()));

  a = set(R"({"choice":"tray"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  // The file holds 22 bytes: the brace, a newline, two spaces, "choice", a colon, a space, "tray",
  // a newline and the closing brace.
  EXPECT_EQ(stored(), "{\n  \"choice\": \"tray\"\n}");
  EXPECT_EQ(fs::file_size(file()), 22u);
  EXPECT_EQ(get(), R"("tray")");

  // Setting also accepts the single-key object form, and ignores an extra state key.
  ASSERT_TRUE(set(R"({"choice":{"quit":null},"state":0})").ok);
  EXPECT_EQ(stored(), "{\n  \"choice\": \"quit\"\n}");
  EXPECT_EQ(get(), R"("quit")");
  // Written through a temporary file: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(*app.config_dir_), fs::directory_iterator()), 1);

  // Setting ask deletes the file, so reading falls back to ask.
  ASSERT_TRUE(set(R"({"choice":"ask"})").ok);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(get(), R"("ask")");
}

TEST_F(CloseFixture, BadChoiceLeavesTheFile) {
  write("{\n  \"choice\": \"quit\"\n}");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choice":"Tray"})",
       "invalid args `choice` for command `close_behavior_set`: unknown variant `Tray`, expected one of `ask`, "
       "`tray`, `quit`"},
      {R"({"choice":"minimize"})",
       "invalid args `choice` for command `close_behavior_set`: unknown variant `minimize`, expected one of `ask`, "
       "`tray`, `quit`"},
      {R"({"choice":true})",
       "invalid args `choice` for command `close_behavior_set`: invalid type: boolean `true`, expected enum "
       "CloseChoice"},
      {R"({"choice":null})",
       "invalid args `choice` for command `close_behavior_set`: invalid type: null, expected enum CloseChoice"},
      {R"({})",
       "invalid args `choice` for command `close_behavior_set`: command close_behavior_set missing required key "
       "choice"},
      {R"(["tray"])",
       "invalid args `choice` for command `close_behavior_set`: command close_behavior_set missing required key "
       "choice"},
  };
  for (const auto& [body, text] : cases) {
    auto a = set(body);
    EXPECT_FALSE(a.ok) << body;
    EXPECT_EQ(a.error(), text);
  }
  // Every refused set leaves the earlier quit file exactly as it was.
  EXPECT_EQ(stored(), "{\n  \"choice\": \"quit\"\n}");
}

TEST_F(CloseFixture, NoPlaceToRemember) {
  // With no config folder, reading asks, and every set fails with the same text, ask included.
  app.config_dir_.reset();
  EXPECT_EQ(get(), R"("ask")");
  for (std::string choice : {"ask", "tray", "quit"}) {
    EXPECT_EQ(set(R"({"choice":")" + choice + "\"}").error(), "Cannot find a place to remember that.") << choice;
  }
}

TEST_F(CloseFixture, WriteFailuresCarryTheSystemText) {
  // A file where the folder should be.
  fs::create_directories(dir.path() / "cfg");
  // A regular file at the config folder's path makes the write fail. The system's text and errno
  // come through after the prefix.
  ASSERT_TRUE(std::ofstream(*app.config_dir_) << "x");
  EXPECT_EQ(set(R"({"choice":"tray"})").error(), "Cannot remember that: Not a directory (os error 20)");

  // A folder (with something in it) where the file should be: the rename
  // fails, the folder stays, and "ask" ignores that it cannot delete it.
  fs::remove(*app.config_dir_);
  // A non-empty folder at the file's path makes the rename fail with "Is a directory".
  fs::create_directories(file() / "inside");
  EXPECT_EQ(set(R"({"choice":"quit"})").error(), "Cannot remember that: Is a directory (os error 21)");
  // After that failure, only the blocking folder remains, so the temporary file was cleaned up.
  EXPECT_EQ(std::distance(fs::directory_iterator(*app.config_dir_), fs::directory_iterator()), 1);
  // Ask still succeeds even though it cannot delete the folder, and the folder stays.
  EXPECT_TRUE(set(R"({"choice":"ask"})").ok);
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
}  // namespace quarn_desktop::lib
