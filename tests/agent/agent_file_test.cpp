/*
 * Tests for reading, writing and locating the agent settings file, and for the values derived from
 * it. parse_agent_file turns text into an AgentFile under strict JSON rules, either as an object
 * of named members or as a positional array. Any fault rejects the whole text, and load_agent_file
 * then falls back to default_agent_file. save_agent_file writes a fixed, ordered and indented
 * form, keeps the token only in the secret store, and copies an unreadable file to a ".bad" file
 * beside it first. Both find the file from USERPROFILE or HOME through agent_file_path.
 */
#include "src/agent/agent_file.hpp"

#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/secret_store.hpp"
#include "src/support/json_read.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

using testing::EnvVar;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The exact text a save of the defaults produces: fields in a fixed order, two-space indent, no
// trailing newline, and no deskRunner member while that field is absent.
const std::string kDefaultText =
    "{\n"
    "  \"enabled\": false,\n"
    "  \"url\": \"\",\n"
    "  \"token\": \"\",\n"
    "  \"kind\": \"claude-code\",\n"
    "  \"kinds\": [],\n"
    "  \"workspace\": null,\n"
    "  \"workspaces\": {},\n"
    "  \"runner\": null,\n"
    "  \"env\": {},\n"
    "  \"worktree\": true,\n"
    "  \"intervalSeconds\": 20,\n"
    "  \"timeoutMinutes\": 30\n"
    "}";

// Builds `depth` empty arrays nested inside one another, e.g. 3 gives "[[[]]]", to probe the
// parser's nesting limit.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One row of the reading table: the name labels failures through SCOPED_TRACE, and the text is
// what parse_agent_file receives.
struct ReadCase {
  const char* name;
  std::string text;
  // Null: the text must fail to read (and so load as the defaults).
  std::function<void(const AgentFile&)> check;
};

// Runs every case through parse_agent_file: a case with a check must parse and then pass it, and a
// case without one must fail.
TEST(AgentFileRead, FollowsTheReadingRules) {
  const AgentFile defaults = default_agent_file();
  // Compares the whole struct, so any field that differs from the defaults fails the case.
  auto is_defaults = [&](const AgentFile& f) { EXPECT_EQ(f, defaults); };
  std::vector<ReadCase> cases = {
      {"empty object", "{}", is_defaults},
      {"only enabled", R"({"enabled": true})",
       [&](const AgentFile& f) {
         // Starts from the defaults so the comparison proves that only `enabled` changed.
         AgentFile want = defaults;
         want.enabled = true;
         EXPECT_EQ(f, want);
       }},
      {"white space after the object", "{\"url\":\"x\"} \n\t\r ", [](const AgentFile& f) { EXPECT_EQ(f.url, "x"); }},
      {"workspace null is absent", R"({"workspace": null})", [](const AgentFile& f) { EXPECT_FALSE(f.workspace); }},
      {"workspace empty is present", R"({"workspace": ""})",
       [](const AgentFile& f) { EXPECT_EQ(f.workspace, std::optional<std::string>("")); }},
      {"deskRunner empty is present", R"({"deskRunner": ""})",
       [](const AgentFile& f) { EXPECT_EQ(f.desk_runner, std::optional<std::string>("")); }},
      {"interval zero", R"({"intervalSeconds": 0})", [](const AgentFile& f) { EXPECT_EQ(f.interval_seconds, 0u); }},
      {"interval at the u64 limit", R"({"intervalSeconds": 18446744073709551615})",
       [](const AgentFile& f) { EXPECT_EQ(f.interval_seconds, 18446744073709551615ull); }},
      {"repeated name inside env keeps the later value", R"({"env": {"A": "1", "A": "2"}})",
       [](const AgentFile& f) { EXPECT_EQ(f.env.at("A"), "2"); }},
      {"unknown member with a deep value is skipped",
       R"({"other": )" + nested_arrays(400) + R"(, "url": "u", "other": {"x": [1, {"y": null}]}})",
       [](const AgentFile& f) { EXPECT_EQ(f.url, "u"); }},
      {"number too large for a double under an unknown name",
       R"({"enabled": true, "other": [1e999, {"x": -1e400}], "big": 1e999})",
       [](const AgentFile& f) { EXPECT_TRUE(f.enabled); }},
      {"escaped key counts", R"({"\u0075rl": "e"})", [](const AgentFile& f) { EXPECT_EQ(f.url, "e"); }},
      {"runner any value, null is null", R"({"runner": null})", [](const AgentFile& f) { EXPECT_TRUE(f.runner.is_null()); }},
      {"runner nested 126 levels below the top", R"({"runner": )" + nested_arrays(126) + "}",
       [](const AgentFile& f) { EXPECT_TRUE(f.runner.is_array()); }},
      {"array form: one element", "[true]",
       [&](const AgentFile& f) {
         // In the array form, element positions map to fields and a short array leaves the later
         // fields at their defaults.
         AgentFile want = defaults;
         want.enabled = true;
         EXPECT_EQ(f, want);
       }},
      {"array form: true and a string", R"([true, "https://q.example"])",
       [](const AgentFile& f) {
         EXPECT_TRUE(f.enabled);
         EXPECT_EQ(f.url, "https://q.example");
         // The array stopped after the url, so kind keeps its default.
         EXPECT_EQ(f.kind, "claude-code");
       }},
      {"array form: all thirteen",
       R"([true,"u","t","k",["a"],null,{"n":"p"},["codex"],{"E":"1"},"codex",false,7,9])",
       [](const AgentFile& f) {
         // Positions follow the written order: 4 is kinds, 6 workspaces, 9 deskRunner, 10
         // worktree, 11 intervalSeconds and 12 timeoutMinutes; position 7 is runner and 8 is env.
         EXPECT_EQ(f.kinds, std::vector<std::string>{"a"});
         EXPECT_EQ(f.workspaces.at("n"), "p");
         EXPECT_EQ(f.desk_runner, std::optional<std::string>("codex"));
         EXPECT_FALSE(f.worktree);
         EXPECT_EQ(f.interval_seconds, 7u);
         EXPECT_EQ(f.timeout_minutes, 9u);
       }},
      // Every one of these reads as the defaults: no field of a partly valid
      // file survives.
      {"interval 20.0", R"({"enabled": true, "intervalSeconds": 20.0})", nullptr},
      {"interval 2e1", R"({"enabled": true, "intervalSeconds": 2e1})", nullptr},
      {"interval -1", R"({"enabled": true, "intervalSeconds": -1})", nullptr},
      {"interval -0", R"({"enabled": true, "intervalSeconds": -0})", nullptr},
      {"interval quoted", R"({"enabled": true, "intervalSeconds": "20"})", nullptr},
      {"interval null", R"({"enabled": true, "intervalSeconds": null})", nullptr},
      {"interval past u64", R"({"enabled": true, "intervalSeconds": 18446744073709551616})", nullptr},
      {"url null", R"({"enabled": true, "url": null})", nullptr},
      {"kinds null", R"({"enabled": true, "kinds": null})", nullptr},
      {"enabled null", R"({"enabled": null})", nullptr},
      {"enabled as a string", R"({"enabled": "true"})", nullptr},
      {"a number inside env", R"({"enabled": true, "env": {"A": 1}})", nullptr},
      {"url twice with equal values", R"({"url": "a", "url": "a"})", nullptr},
      {"workspace twice, first null", R"({"workspace": null, "workspace": "x"})", nullptr},
      {"malformed value under an unknown name", R"({"enabled": true, "other": [1,})", nullptr},
      {"trailing comma", R"({"enabled": true,})", nullptr},
      {"comment", "{\"enabled\": true /* on */}", nullptr},
      {"second object", R"({"enabled": true} {})", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{\"enabled\": true}", nullptr},
      {"empty text", "", nullptr},
      {"white space only", " \n\t", nullptr},
      {"top-level null", "null", nullptr},
      {"top-level string", "\"x\"", nullptr},
      {"top-level number", "5", nullptr},
      {"array of fourteen", "[false,\"\",\"\",\"k\",[],null,{},null,{},null,true,20,30,1]", nullptr},
      {"array with null url", "[true, null]", nullptr},
      {"raw control character in a string", "{\"url\": \"a\tb\"}", nullptr},
      {"invalid escape", R"({"url": "\q"})", nullptr},
      {"runner nested 127 levels below the top", R"({"runner": )" + nested_arrays(127) + "}", nullptr},
      {"form feed is not white space", "{\"enabled\": true}\f", nullptr},
      // The parser underneath takes a NUL byte for the end of the text.
      {"NUL and junk after the object", std::string("{\"enabled\":true,\"url\":\"https://q.example\"}\0junk", 47),
       nullptr},
      {"NUL padding after the object", "{\"enabled\": true}" + std::string(64, '\0'), nullptr},
      {"NUL then a second object", std::string("{\"enabled\": true}\0{}", 20), nullptr},
      {"interval too large for a double", R"({"enabled": true, "intervalSeconds": 1e999})", nullptr},
      {"runner too large for a double", R"({"enabled": true, "runner": ["x", 1e999]})", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the case name to every failure message raised inside this iteration.
    SCOPED_TRACE(c.name);
    auto parsed = parse_agent_file(c.text);
    if (c.check) {
      // A case meant to parse stops the test here if it does not, printing the parser's own error
      // text.
      ASSERT_TRUE(parsed) << parsed.error();
      c.check(*parsed);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

// What was wrong and where, in the words of every other JSON text the program
// reads, without the JSON library's tag.
TEST(AgentFileRead, SyntaxErrorsSayWhatAndWhere) {
  // Each message gives line and column, 1-based. For the third text, "{\"enabled\": true}" takes
  // columns 1 to 17 and a space takes 18, so the second '{' is at column 19.
  const std::pair<std::string, std::string> cases[] = {
      {"{x",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{x'; "
       "expected string literal"},
      {"{\n  \"enabled\": true,\n}",
       "parse error at line 3, column 1: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {"{\"enabled\": true} {}",
       "parse error at line 1, column 19: syntax error while parsing value - unexpected '{'; expected end of input"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_agent_file(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message);
    // The agent file's errors must match word for word what the general strict JSON reader reports
    // for the same text.
    EXPECT_EQ(parsed.error(), support::parse_json_strict(text).error());
  }
}

// Points HOME at a fresh temporary folder. USERPROFILE is unset because, as HomeRules shows, it
// takes precedence over HOME even when empty. Members initialize in declaration order, so home_
// exists before home_var_ and file_ use its path.
class AgentFileOnDisk : public ::testing::Test {
 protected:
  TempDir home_;
  EnvVar profile_{"USERPROFILE", std::nullopt};
  EnvVar home_var_{"HOME", home_.path().string()};
  // An in-memory secret store whose failures, key and store count the tests control and inspect.
  MemorySecretStore store_;
  std::filesystem::path file_ = home_.path() / ".quarn" / "agent.json";
};

TEST_F(AgentFileOnDisk, MissingFileLoadsDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_agent_file(store_), default_agent_file());
  // Loading must not create the .quarn folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".quarn"));
}

TEST_F(AgentFileOnDisk, UnreadableContentLoadsDefaults) {
  // An invalid UTF-8 byte inside a string and a leading byte-order mark each make the file
  // unreadable.
  for (std::string text : {std::string("{\"enabled\": true, \"url\": \"\xFF\"}"), std::string("\xEF\xBB\xBF{}")}) {
    write_text(file_, text);
    EXPECT_EQ(load_agent_file(store_), default_agent_file());
  }
  std::filesystem::remove(file_);
  // A folder at the file's path cannot be read as text, and this also loads as the defaults.
  std::filesystem::create_directories(file_);  // a folder where the file belongs
  EXPECT_EQ(load_agent_file(store_), default_agent_file());
}

TEST_F(AgentFileOnDisk, DefaultsAreWrittenAsExactly231Bytes) {
  ASSERT_TRUE(save_agent_file(default_agent_file(), store_));
  std::string text = read_text(file_);
  EXPECT_EQ(text, kDefaultText);
  // 231 is the byte length of kDefaultText, asserted on its own so a size change is reported
  // plainly.
  EXPECT_EQ(text.size(), 231u);
}

TEST_F(AgentFileOnDisk, WrittenFormOrdersAndEscapes) {
  AgentFile f = default_agent_file();
  f.desk_runner = "";
  f.env = {{"b", "1"}, {"A", "2"}, {"a", "3"}};
  f.kinds = {"codex"};
  f.runner = SortedJson::parse(R"({"b": 1, "a": [true, "x"], "c": {}})");
  f.url = "https://q.example/a/\"\\\b\f\n\r\t\x01\x1f\xC3\xA9";
  ASSERT_TRUE(save_agent_file(f, store_));
  EXPECT_EQ(read_text(file_),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"url\": \"https://q.example/a/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA9\",\n"
            "  \"token\": \"\",\n"
            "  \"kind\": \"claude-code\",\n"
            "  \"kinds\": [\n"
            "    \"codex\"\n"
            "  ],\n"
            "  \"workspace\": null,\n"
            "  \"workspaces\": {},\n"
            "  \"runner\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"b\": 1,\n"
            "    \"c\": {}\n"
            "  },\n"
            "  \"env\": {\n"
            "    \"A\": \"2\",\n"
            "    \"a\": \"3\",\n"
            "    \"b\": \"1\"\n"
            "  },\n"
            "  \"deskRunner\": \"\",\n"
            "  \"worktree\": true,\n"
            "  \"intervalSeconds\": 20,\n"
            "  \"timeoutMinutes\": 30\n"
            "}");
  // The written text must read back to an equal AgentFile, token included through the store.
  EXPECT_EQ(load_agent_file(store_), f);
}

// Saving writes only the known fields, so members the reader skipped are lost.
TEST_F(AgentFileOnDisk, UnknownMembersAreGoneAfterASave) {
  write_text(file_, R"({"enabled": true, "extra": {"deep": [1, 2]}, "runner": {"b": 1, "a": 2}})");
  AgentFile f = load_agent_file(store_);
  ASSERT_TRUE(f.enabled);
  ASSERT_TRUE(save_agent_file(f, store_));
  std::string text = read_text(file_);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Runner object keys come out sorted, "a" before "b", though the file had them the other way
  // round.
  EXPECT_LT(text.find("\"a\": 2"), text.find("\"b\": 1"));
}

TEST_F(AgentFileOnDisk, KeyGoesToTheStoreNeverToTheFile) {
  AgentFile f = default_agent_file();
  f.url = "https://q.example";
  // A non-empty token is handed to the store. The file's token member is written as an empty
  // string, and loading fills the token back from the store.
  f.token = "secret-key";
  ASSERT_TRUE(save_agent_file(f, store_));
  EXPECT_EQ(store_.key(), std::optional<std::string>("secret-key"));
  EXPECT_EQ(read_text(file_).find("secret-key"), std::string::npos);
  EXPECT_NE(read_text(file_).find("\"token\": \"\""), std::string::npos);
  EXPECT_EQ(load_agent_file(store_).token, "secret-key");
}

TEST_F(AgentFileOnDisk, KeyFromAnOlderFileIsUsedAndMovesToTheStore) {
  write_text(file_, R"({"enabled": true, "url": "https://q.example", "token": "old-key"})");
  store_.set_key("store-key");
  AgentFile f = load_agent_file(store_);
  // On load, a token still in the file is preferred over the store's key.
  EXPECT_EQ(f.token, "old-key");  // the file's key wins while it is there
  ASSERT_TRUE(save_agent_file(f, store_));
  // The save stores the file's key and blanks it in the file, so later loads read it from the
  // store.
  EXPECT_EQ(store_.key(), std::optional<std::string>("old-key"));
  EXPECT_EQ(read_text(file_).find("old-key"), std::string::npos);
  EXPECT_EQ(load_agent_file(store_).token, "old-key");
}

TEST_F(AgentFileOnDisk, StoreFailureFailsTheSaveAndWritesNoKey) {
  write_text(file_, R"({"enabled": false})");
  AgentFile f = default_agent_file();
  f.enabled = true;
  f.token = "secret-key";
  // With the store refusing, the save must fail before the file is touched: its old text stays
  // byte for byte.
  store_.fail_stores(true);
  auto saved = save_agent_file(f, store_);
  ASSERT_FALSE(saved);
  // The store's own error text is appended after the fixed explanation.
  EXPECT_EQ(saved.error(),
            "The service key could not be stored in the system keyring, so nothing was saved: the test store refuses "
            "to store");
  EXPECT_EQ(read_text(file_), R"({"enabled": false})");
}

TEST_F(AgentFileOnDisk, EmptyKeyLeavesTheStoreAlone) {
  store_.set_key("kept");
  ASSERT_TRUE(save_agent_file(default_agent_file(), store_));
  EXPECT_EQ(store_.key(), std::optional<std::string>("kept"));
  // An empty token neither clears nor overwrites the stored key: the store is never called.
  EXPECT_EQ(store_.store_count(), 0);
}

TEST_F(AgentFileOnDisk, StoreThatFailsToLoadLeavesTheKeyEmpty) {
  store_.set_key("k");
  store_.fail_loads(true);
  // A store that fails to load gives an empty token rather than a load failure.
  EXPECT_EQ(load_agent_file(store_).token, "");
}

TEST_F(AgentFileOnDisk, UnreadableFileIsKeptBesideBeforeASave) {
  // Only the 20.0 makes this text unreadable, yet none of its other fields are kept.
  const std::string broken = R"({"enabled": true, "env": {"A": "1"}, "intervalSeconds": 20.0})";
  write_text(file_, broken);
  AgentFile f = load_agent_file(store_);
  ASSERT_EQ(f, default_agent_file());
  f.enabled = true;
  ASSERT_TRUE(save_agent_file(f, store_));
  // The unreadable text is kept in "agent.json.bad" before the new file replaces it.
  EXPECT_EQ(read_text(file_.string() + ".bad"), broken);
  EXPECT_TRUE(load_agent_file(store_).enabled);
  // A readable file is simply replaced.
  std::filesystem::remove(file_.string() + ".bad");
  ASSERT_TRUE(save_agent_file(f, store_));
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".bad"));
}

TEST_F(AgentFileOnDisk, FilePaddedWithNulsReadsAsDefaultsAndIsKeptBeside) {
  // What a crash can leave: the value, then the rest of a block of zeros.
  const std::string padded = R"({"enabled":true,"url":"https://q.example"})" + std::string(4054, '\0');
  write_text(file_, padded);
  AgentFile f = load_agent_file(store_);
  ASSERT_EQ(f, default_agent_file());
  ASSERT_TRUE(save_agent_file(f, store_));
  EXPECT_EQ(read_text(file_.string() + ".bad"), padded);
}

TEST_F(AgentFileOnDisk, FolderAndFileArePrivate) {
  ASSERT_TRUE(save_agent_file(default_agent_file(), store_));
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / ".quarn").c_str(), &st), 0);
  // Only the permission bits are compared: the folder must be 0700 and the file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home_.path() / ".quarn")) ++entries;
  // One entry, agent.json itself, shows that the save left no temporary file beside it.
  EXPECT_EQ(entries, 1);
}

TEST_F(AgentFileOnDisk, SaveFailuresReportTheSystemText) {
  write_text(home_.path() / ".quarn", "a file where the folder belongs");
  auto saved = save_agent_file(default_agent_file(), store_);
  ASSERT_FALSE(saved);
  // Failures carry the system's error text followed by its error number.
  EXPECT_EQ(saved.error(), "File exists (os error 17)");
  // A file where the folder should be is left untouched.
  EXPECT_EQ(read_text(home_.path() / ".quarn"), "a file where the folder belongs");

  std::filesystem::remove(home_.path() / ".quarn");
  // agent.json is made a folder with something inside it, so the save cannot replace it.
  std::filesystem::create_directories(file_ / "inside");  // a folder where the file belongs
  saved = save_agent_file(default_agent_file(), store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home_.path() / ".quarn")) ++entries;
  // Only the agent.json folder remains, so the failed save removed its temporary file.
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST(AgentFileHome, HomeRules) {
  TempDir cwd;
  auto old = std::filesystem::current_path();
  // The current folder is switched to a temporary one so a relative settings path lands there.
  std::filesystem::current_path(cwd.path());
  MemorySecretStore store;
  {
    EnvVar profile("USERPROFILE", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    // With neither variable set, path lookup and saving fail with the same text, while loading
    // still gives the defaults.
    EXPECT_EQ(agent_file_path().error(), "HOME is not set.");
    EXPECT_EQ(save_agent_file(default_agent_file(), store).error(), "HOME is not set.");
    EXPECT_EQ(load_agent_file(store), default_agent_file());
  }
  {
    EnvVar profile("USERPROFILE", "");
    EnvVar home("HOME", "/nonexistent-home");
    // An empty USERPROFILE still wins over HOME and gives a path relative to the current folder.
    EXPECT_EQ(agent_file_path().value(), std::filesystem::path(".quarn/agent.json"));
    ASSERT_TRUE(save_agent_file(default_agent_file(), store));
    EXPECT_TRUE(std::filesystem::exists(cwd.path() / ".quarn" / "agent.json"));
  }
  {
    EnvVar profile("USERPROFILE", std::nullopt);
    EnvVar home("HOME", "/h");
    // With USERPROFILE unset, HOME decides the path.
    EXPECT_EQ(agent_file_path().value(), std::filesystem::path("/h/.quarn/agent.json"));
  }
  std::filesystem::current_path(old);
}

// Cases for effective_runner_kind. A non-empty deskRunner is returned untrimmed, while an empty
// one falls through to runner. A runner string gives its first word after trimming, with Unicode
// spaces such as U+3000 and U+00A0 counting as white space, or "auto" when it is blank. An array
// gives its first element unchanged if that element is a string. Anything else gives "auto".
TEST(EffectiveRunnerKind, Table) {
  struct Case {
    std::optional<std::string> desk_runner;
    const char* runner_json;
    const char* want;
  };
  const Case cases[] = {
      {" Codex ", "null", " Codex "},
      {"", R"("kimi --print")", "kimi"},
      {std::nullopt, R"("  kimi --print")", "kimi"},
      {std::nullopt, "\"\\t\\u000b\\u3000kimi\\u00a0x\"", "kimi"},
      {std::nullopt, R"("")", "auto"},
      {std::nullopt, R"("   ")", "auto"},
      {std::nullopt, "[]", "auto"},
      {std::nullopt, "[5, \"claude\"]", "auto"},
      {std::nullopt, R"([""])", ""},
      {std::nullopt, R"(["/usr/local/bin/Claude", "-p"])", "/usr/local/bin/Claude"},
      {std::nullopt, R"(["  codex"])", "  codex"},
      {std::nullopt, R"("cursor-agent -p")", "cursor-agent"},
      {std::nullopt, "true", "auto"},
      {std::nullopt, "3", "auto"},
      {std::nullopt, "{}", "auto"},
      {std::nullopt, "null", "auto"},
  };
  for (const auto& c : cases) {
    AgentFile f;
    f.desk_runner = c.desk_runner;
    f.runner = SortedJson::parse(c.runner_json);
    EXPECT_EQ(effective_runner_kind(f), c.want) << c.runner_json;
  }
  AgentFile f;
  f.desk_runner = "CODEX";
  EXPECT_EQ(effective_runner_kind_lower(f), "codex");
  f.desk_runner = "ΣΑΣ";
  // Lower-casing is Unicode-aware, down to the final-sigma form in the last letter.
  EXPECT_EQ(effective_runner_kind_lower(f), "σας");
}

TEST(AgentFileTimes, AreClampedNotWrapped) {
  AgentFile f;
  // A default-constructed AgentFile carries the default 20 seconds and 30 minutes.
  EXPECT_EQ(poll_interval(f), std::chrono::seconds(20));
  EXPECT_EQ(agent_time_limit(f), std::chrono::minutes(30));
  f.interval_seconds = 0;
  f.timeout_minutes = 0;
  // Zero is raised to floors: a 15-second poll interval and a one-minute time limit.
  EXPECT_EQ(poll_interval(f), std::chrono::seconds(15));
  EXPECT_EQ(agent_time_limit(f), std::chrono::minutes(1));
  // Each huge value must clamp to kLongestWait rather than overflow into a short or negative
  // duration.
  for (std::uint64_t big : {18446744073709551615ull, 9223372036854775807ull, 307445734561825861ull}) {
    f.interval_seconds = big;
    f.timeout_minutes = big;
    EXPECT_EQ(poll_interval(f), kLongestWait);
    EXPECT_LE(agent_time_limit(f), kLongestWait);
    // The limit may be rounded down to whole minutes, but it must stay within one minute of
    // kLongestWait.
    EXPECT_GT(agent_time_limit(f), kLongestWait - std::chrono::minutes(1));
    // Adding the limit to a clock reading stays in range.
    auto deadline = std::chrono::steady_clock::now() + agent_time_limit(f);
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
  }
}

TEST(AgentFileClone, IsADeepIndependentCopy) {
  AgentFile f;
  f.runner = SortedJson::parse(R"(["claude", {"a": 1}])");
  f.env["A"] = "1";
  // The copy must share nothing with the original: the runner JSON and the env map are changed
  // afterwards and must not show through.
  AgentFile copy = clone_agent_file(f);
  f.runner[1]["a"] = 2;
  f.env["A"] = "2";
  EXPECT_EQ(copy.runner[1]["a"], 1);
  EXPECT_EQ(copy.env["A"], "1");
}

}  // namespace
}  // namespace quarn_desktop::agent
