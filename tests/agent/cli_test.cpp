/*
 * Tests how an agent command line is chosen. It covers the default argv for each kind name, custom
 * runner arrays, PATH search for executables, detection of installed tools in a fixed order, and
 * resolve_agent_cli, which combines the desk runner kind, the runner field and what PATH holds.
 * Fake tools are tiny sh scripts in temporary folders, and PATH is overridden per test through
 * EnvVar.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/cli_args.hpp"
#include "src/agent/cli_detect.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

using testing::EnvVar;
using testing::TempDir;
using testing::write_text;
using Argv = std::vector<std::string>;

TEST(DefaultCliArgv, Table) {
  const Argv claude = {"claude", "-p", "--permission-mode", "acceptEdits"};
  // Only exact lowercase names match. A changed case, a trailing space and the empty name all fall
  // back to the claude argv, and both cursor names give cursor-agent -p.
  const std::pair<const char*, Argv> cases[] = {
      {"kimi", {"kimi", "--print"}},
      {"codex", {"codex", "exec", "--sandbox", "workspace-write"}},
      {"cursor", {"cursor-agent", "-p"}},
      {"cursor-agent", {"cursor-agent", "-p"}},
      {"claude", claude},
      {"auto", claude},
      {"claude-code", claude},
      {"Kimi", claude},
      {"codex ", claude},
      {"", claude},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(default_cli_argv(name), want) << name;
}

TEST(CustomRunnerArgv, KeepsStringsOnlyInOrder) {
  auto elements = SortedJson::parse(R"(["claude", "-p", 5, null, "", {"a": 1}, ["x"], "--model", "a b"])");
  // Strings are kept in order, including the empty one; numbers, null, objects and arrays are
  // dropped.
  EXPECT_EQ(custom_runner_argv(elements), (Argv{"claude", "-p", "", "--model", "a b"}));
  EXPECT_EQ(custom_runner_argv(SortedJson::array()), Argv{});
}

// A temporary PATH with fake agent tools.
class ToolsOnPath : public ::testing::Test {
 protected:
  std::filesystem::path folder(const std::string& name) {
    auto dir = root_.path() / name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  // mode lets a test make a file that cannot run, such as 0644.
  std::filesystem::path tool(const std::filesystem::path& dir, const std::string& name, mode_t mode = 0755) {
    auto file = dir / name;
    write_text(file, "#!/bin/sh\necho " + name + "\n");
    ::chmod(file.c_str(), mode);
    return file;
  }
  // emplace destroys any earlier override before setting the new one.
  void set_path(const std::string& value) { path_.emplace("PATH", value); }

  TempDir root_;
  std::optional<EnvVar> path_;
};

TEST_F(ToolsOnPath, FindOnPathTakesTheFirstExecutableFileOfTheExactName) {
  auto a = folder("a"), b = folder("b");
  tool(b, "claude");
  set_path(a.string() + ":" + b.string());
  EXPECT_EQ(find_on_path("claude"), b / "claude");

  tool(a, "claude");
  EXPECT_EQ(find_on_path("claude"), a / "claude");  // the folder decides

  // Not found: a folder of that name, a file that cannot run, another name.
  std::filesystem::create_directories(a / "codex");
  tool(b, "kimi", 0644);
  tool(b, "cursor-agent.exe");
  // A folder named codex, a kimi file without execute bits and a file with .exe appended are all
  // passed over.
  EXPECT_FALSE(find_on_path("codex"));
  EXPECT_FALSE(find_on_path("kimi"));
  EXPECT_FALSE(find_on_path("cursor-agent"));

  // A link to an executable file counts.
  std::filesystem::create_symlink(a / "claude", b / "codex");
  EXPECT_EQ(find_on_path("codex"), b / "codex");
}

TEST_F(ToolsOnPath, EmptyEntryIsTheCurrentFolderMadeAbsolute) {
  auto cwd = folder("cwd"), b = folder("b");
  tool(cwd, "kimi");
  tool(b, "kimi");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  // The leading colon makes an empty first entry, which counts as the current folder, so cwd/kimi
  // wins over b/kimi.
  set_path(":" + b.string());
  auto found = find_on_path("kimi");
  // The folder is restored before any assertion can end the test early.
  std::filesystem::current_path(old);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(std::filesystem::canonical(*found), std::filesystem::canonical(cwd / "kimi"));
}

TEST_F(ToolsOnPath, NoPathFindsNothing) {
  EnvVar unset("PATH", std::nullopt);
  EXPECT_FALSE(find_on_path("claude"));
  EXPECT_TRUE(detected_kinds().empty());
  auto plan = resolve_agent_cli(AgentFile{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "Install Claude Code, Codex or Kimi and sign it in. Quarn runs jobs through whichever is on PATH.");
}

TEST_F(ToolsOnPath, DetectionFollowsToolOrder) {
  auto a = folder("a");
  set_path(a.string());
  EXPECT_EQ(detected_kinds(), Argv{});
  tool(a, "kimi");
  EXPECT_EQ(detected_kinds(), Argv{"kimi"});
  tool(a, "claude");
  tool(a, "cursor-agent");
  // A found claude yields two kinds, claude-code and claude. The order is fixed by tool, not by
  // the order the files appeared in.
  EXPECT_EQ(detected_kinds(), (Argv{"claude-code", "claude", "kimi", "cursor"}));
  tool(a, "codex");
  DetectedKinds sequence;
  Argv all;
  while (auto k = next_detected_kind(sequence)) all.push_back(*k);
  EXPECT_EQ(all, (Argv{"claude-code", "claude", "codex", "kimi", "cursor"}));
  EXPECT_FALSE(sequence.next());  // stays exhausted
}

TEST_F(ToolsOnPath, ResolveByRunnerKind) {
  auto first = folder("first"), last = folder("last");
  tool(first, "codex");
  tool(first, "kimi");
  tool(last, "claude");
  set_path(first.string() + ":" + last.string());

  struct Case {
    std::optional<std::string> desk_runner;
    const char* runner;
    const char* want_cli;  // null: error
    const char* want_error;
    Argv want_argv;
  };
  // cannot_text fills %s with the refused kind.
  const char* cannot = "The desktop runner cannot launch %s. Choose a supported CLI here, or run the separate zq runner.";
  const char* install = "Install Claude Code, Codex or Kimi and sign it in. Quarn runs jobs through whichever is on PATH.";
  auto cannot_text = [&](const char* kind) {
    char buf[256];
    std::snprintf(buf, sizeof buf, cannot, kind);
    return std::string(buf);
  };
  // Desk runner kinds compare case-insensitively ("Claude", "KIMI"). With none set, a string
  // runner picks the kind by its first word and the rest is dropped. A custom array is used only
  // when its first element names the chosen tool; otherwise the default argv applies. claude-code,
  // a leading space and unknown kinds are refused by name, lowercased for "Other" and verbatim for
  // " claude". Cursor kinds need cursor-agent on PATH, which is absent here.
  const std::vector<Case> cases = {
      {std::nullopt, "null", "claude", nullptr, {"claude", "-p", "--permission-mode", "acceptEdits"}},
      {"auto", R"(["claude", "--model", "x"])", "claude", nullptr, {"claude", "--model", "x"}},
      {"Claude", "null", "claude", nullptr, {"claude", "-p", "--permission-mode", "acceptEdits"}},
      {std::nullopt, R"([""])", "claude", nullptr, {"claude", "-p", "--permission-mode", "acceptEdits"}},
      {"codex", R"(["claude", "-x"])", "codex", nullptr, {"codex", "exec", "--sandbox", "workspace-write"}},
      {"KIMI", R"(["kimi"])", "kimi", nullptr, {"kimi"}},
      {std::nullopt, R"("kimi --print --extra")", "kimi", nullptr, {"kimi", "--print"}},
      {"claude-code", "null", nullptr, "claude-code", {}},
      {" claude", "null", nullptr, " claude", {}},
      {"Other", "null", nullptr, "other", {}},
      {"cursor", "null", nullptr, nullptr, {}},
      {"cursor-agent", "null", nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desk_runner.value_or("-") + " " + c.runner);
    AgentFile f;
    f.desk_runner = c.desk_runner;
    f.runner = SortedJson::parse(c.runner);
    auto plan = resolve_agent_cli(f);
    if (c.want_cli != nullptr) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan->cli, c.want_cli);
      EXPECT_EQ(plan->program.filename(), c.want_cli);
      EXPECT_TRUE(plan->program.is_absolute());
      EXPECT_EQ(plan->argv, c.want_argv);
    } else {
      ASSERT_FALSE(plan);
      // A null want_error means the install message.
      EXPECT_EQ(plan.error(), c.want_error != nullptr ? cannot_text(c.want_error) : std::string(install));
    }
  }

  // A kind naming one tool never falls back to another.
  std::filesystem::remove(first / "kimi");
  AgentFile f;
  f.desk_runner = "kimi";
  EXPECT_EQ(resolve_agent_cli(f).error(), install);
  // Auto with claude in the last folder and codex in the first takes claude.
  f.desk_runner = "auto";
  EXPECT_EQ(resolve_agent_cli(f)->cli, "claude");
  std::filesystem::remove(last / "claude");
  // With claude removed, auto takes codex from the first folder.
  EXPECT_EQ(resolve_agent_cli(f)->cli, "codex");
  tool(last, "cursor-agent");
  f.desk_runner = "cursor";
  f.runner = SortedJson::parse(R"(["cursor", "-x"])");  // must name cursor-agent to be used
  EXPECT_EQ(resolve_agent_cli(f)->argv, (Argv{"cursor-agent", "-p"}));
}

}  // namespace
}  // namespace quarn_desktop::agent
