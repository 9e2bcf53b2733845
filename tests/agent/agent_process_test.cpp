#include "src/agent/agent_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "src/agent/child_process.hpp"
#include "src/agent/supervised_process.hpp"
#include "tests/agent/test_util.hpp"
#include "tests/cpu_time.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::agent {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::TempDir;
using testing::read_text;
using testing::write_text;
using quarn_desktop::testing::eventually;
using quarn_desktop::testing::kHang;

// Virtual time that runs `scale` times faster than real time, and stands
// still until `gate` exists, so a time-out never strikes before the agent
// under test has set itself up, however loaded the machine.
class FastClock final : public Clock {
 public:
  explicit FastClock(int scale, std::filesystem::path gate = {}) : scale_(scale), gate_(std::move(gate)) {}
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    bool open = gate_.empty() || std::filesystem::exists(gate_);
    std::this_thread::sleep_for(open ? std::chrono::duration_cast<std::chrono::microseconds>(duration) / scale_ : 5ms);
    std::lock_guard lock(mutex_);
    if (open) now_ += duration;
  }

 private:
  int scale_;
  std::filesystem::path gate_;
  std::mutex mutex_;
  time_point now_{};
};

// Long enough, even at the fast clock's pace, for any run not meant to time out.
constexpr std::uint64_t kNoTimeOut = 3600;

// The state letter of /proc/PID/stat ('S', 'T', 'Z', ...); 0 for none.
char process_state(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// Alive, as /proc tells: a zombie has ended (it waits only for its reaper).
bool process_exists(pid_t pid) {
  char state = process_state(pid);
  return state != '\0' && state != 'Z';
}

// Live processes whose environment holds `entry` (NAME=VALUE): what a run
// left of a tree whose every process inherited it.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment = std::string(1, '\0') + read_text(dir.path() / "environ");
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (environment.find(std::string("\0", 1) + entry + std::string("\0", 1)) != std::string::npos &&
        process_exists(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

// An entry at the very start of an environment counts too: a leftover
// started with nothing but the tag is still found.
TEST(ProcessesWith, FindsAProcessWhoseEnvironmentBeginsWithTheEntry) {
  TempDir scratch;
  const std::string tag = "QUARN_LEFTOVER_TEST=" + scratch.path().string();
  std::string program = "sleep", seconds = "30", first = tag, second = "OTHER=1";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  char* envp[] = {first.data(), second.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp), 0);
  // Found once the new program runs with its own environment.
  std::vector<pid_t> found;
  eventually([&] { return !(found = processes_with(tag)).empty(); });
  EXPECT_EQ(found, std::vector<pid_t>{pid});
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(processes_with(tag), std::vector<pid_t>{});
}

pid_t read_pid(const std::filesystem::path& file) {
  std::string text = read_text(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class AgentRun : public ::testing::Test {
 protected:
  void TearDown() override {
    // Processes a test meant to leave running.
    for (pid_t pid : left_running_) ::kill(pid, SIGKILL);
  }

  // A fake agent tool: a shell script that sees $REC, the record folder.
  std::filesystem::path tool(const std::string& name, const std::string& body) {
    auto path = bin_.path() / name;
    write_text(path, "#!/bin/sh\nexport REC='" + rec_.path().string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  AgentRunResult run(const std::filesystem::path& program, std::vector<std::string> args = {"claude"},
                     std::string_view prompt = "", std::uint64_t timeout = kNoTimeOut, Clock* clock = nullptr,
                     std::optional<std::filesystem::path> folder = std::nullopt,
                     const std::map<std::string, std::string>& env = {}) {
    FastClock fast(50);
    Clock& chosen = clock ? *clock : static_cast<Clock&>(fast);
    return run_agent_cli(program, args, folder ? folder : std::optional(work_.path()), env, prompt, timeout, chosen);
  }
  std::filesystem::path rec(const std::string& name) const { return rec_.path() / name; }

  TempDir bin_, rec_, work_;
  std::vector<pid_t> left_running_;
};

TEST_F(AgentRun, HandsOverArgumentsFolderInputAndEnvironment) {
  auto program = tool("codex",
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$REC/argv\"\n"
                      "printf '%s' \"$0\" > \"$REC/argv0\"\n"
                      "pwd > \"$REC/cwd\"\n"
                      "cat > \"$REC/stdin\"\n"
                      "env > \"$REC/env\"\n"
                      "ls /proc/$$/fd > \"$REC/fds\"\n"
                      "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"$REC/ignored\"\n"
                      "echo recorded");
  // A descriptor some library of the program left inheritable.
  std::signal(SIGPIPE, SIG_IGN);
  int leaked = ::fcntl(STDIN_FILENO, F_DUPFD, 300);
  ASSERT_GE(leaked, 300);
  EnvVar claudecode("CLAUDECODE", "1"), code_entry("CLAUDE_CODE_ENTRYPOINT", "cli"), sdk("CLAUDE_AGENT_SDK_X", "1"),
      pid("CLAUDE_PID", "7"), preview("CLAUDE_PREVIEW_ON", "1"), longer("CLAUDECODE_EXTRA", "kept"),
      lower("claudecode", "kept"), brought_back("CLAUDE_PID_OF_TOOL", "inherited");
  std::string prompt = "line one\nzweite Zeile \xE2\x82\xAC\n";
  auto result = run(program, {"codex", "exec", "--model", "a b", ""}, prompt, kNoTimeOut, nullptr, std::nullopt,
                    {{"PYTHONUTF8", "0"}, {"CLAUDE_PID_OF_TOOL", "from settings"}, {"EXTRA", "x=y"}});
  EXPECT_EQ(result.outcome, "done");
  EXPECT_EQ(result.response, "recorded");
  EXPECT_EQ(read_text(rec("argv")), "exec\n--model\na b\n\n");
  EXPECT_EQ(read_text(rec("argv0")), program.string());
  EXPECT_EQ(read_text(rec("cwd")), std::filesystem::canonical(work_.path()).string() + "\n");
  EXPECT_EQ(read_text(rec("stdin")), prompt);
  // The program ignores SIGPIPE; the agent gets the default back.
  unsigned long long ignored = std::stoull(read_text(rec("ignored")), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << read_text(rec("ignored"));
  std::string fds = "\n" + read_text(rec("fds"));
  ::close(leaked);
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
  std::string env = "\n" + read_text(rec("env"));
  for (std::string gone : {"CLAUDECODE=", "CLAUDE_CODE_ENTRYPOINT=", "CLAUDE_AGENT_SDK_X=", "CLAUDE_PID=",
                           "CLAUDE_PREVIEW_ON=", "PYTHONUTF8=1"}) {
    EXPECT_EQ(env.find("\n" + gone), std::string::npos) << gone;
  }
  for (std::string kept : {"CLAUDECODE_EXTRA=kept\n", "claudecode=kept\n", "PYTHONUTF8=0\n",
                           "CLAUDE_PID_OF_TOOL=from settings\n", "EXTRA=x=y\n"}) {
    EXPECT_NE(env.find("\n" + kept), std::string::npos) << kept;
  }
}

// The settings' variables in name order after the inherited ones that stay,
// each replacing the inherited entry of its name, and the environment built
// in one pass: 60,000 settings took 10 s when each scanned the whole of it.
// Sixty-four times the settings cost about sixty-four times as much (a few
// times more once the larger set outgrows the caches, or its memory comes
// fresh from a busy kernel), where a scan per setting takes thousands of
// times as much.
TEST(AgentEnvironment, SettingsReplaceInheritedNamesInOrderAtAnySize) {
  EnvVar kept("QUARN_TEST_KEPT", "a"), replaced("QUARN_TEST_REPLACED", "inherited"), python("PYTHONUTF8", "7"),
      dropped("CLAUDE_CODE_X", "1");
  auto ours = [](const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const auto& e : env) {
      if (e.starts_with("QUARN_TEST_") || e.starts_with("PYTHONUTF8") || e.starts_with("CLAUDE_")) out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(ours(agent_environment({{"QUARN_TEST_REPLACED", "set"}, {"QUARN_TEST_NEW", "n=1"}})),
            (std::vector<std::string>{"QUARN_TEST_KEPT=a", "PYTHONUTF8=1", "QUARN_TEST_NEW=n=1",
                                      "QUARN_TEST_REPLACED=set"}));
  EXPECT_EQ(ours(agent_environment({{"PYTHONUTF8", "0"}, {"QUARN_TEST_A", ""}})),
            (std::vector<std::string>{"QUARN_TEST_KEPT=a", "QUARN_TEST_REPLACED=inherited", "PYTHONUTF8=0",
                                      "QUARN_TEST_A="}));

  auto settings = [](int count) {
    std::map<std::string, std::string> many;
    for (int i = 0; i < count; ++i) many.emplace("QUARN_TEST_" + std::to_string(i), std::to_string(i));
    many.emplace("QUARN_TEST_KEPT", "b");
    return many;
  };
  const auto few = settings(1'000), many = settings(64'000);
  std::vector<std::string> env;
  const double ratio = quarn_desktop::testing::cpu_time_ratio([&] { env = agent_environment(few); },
                                                              [&] { env = agent_environment(many); });
  EXPECT_LT(ratio, 64.0 * 64 / 4) << "64 times the settings cost " << ratio << " times as much";
  const auto got = ours(env);
  ASSERT_EQ(got.size(), many.size() + 2);
  EXPECT_EQ(got[0], "QUARN_TEST_REPLACED=inherited");
  EXPECT_EQ(got[1], "PYTHONUTF8=1");
  std::size_t i = 2;
  for (const auto& [name, value] : many) EXPECT_EQ(got[i++], name + "=" + value);
}

TEST_F(AgentRun, WithoutRunFolderStartsInTheCurrentFolderAndSetsPythonUtf8) {
  auto program = tool("kimi", "pwd; printf '%s' \"$PYTHONUTF8\"");
  FastClock clock(50);
  auto result = run_agent_cli(program, {"kimi"}, std::nullopt, {}, "", kNoTimeOut, clock);
  EXPECT_EQ(result.response, std::filesystem::current_path().string() + "\n1");
}

TEST_F(AgentRun, ReportFromExitCodeAndStreams) {
  struct Case {
    std::string body;
    std::string outcome, response;
  };
  const Case cases[] = {
      {"echo '  the answer  '; echo noise >&2", "done", "the answer"},
      {"echo warning >&2", "done", "The agent finished without printing anything."},
      {"echo 'broken build' >&2; exit 2", "failed", "broken build"},
      {"echo out; echo err >&2; exit 1", "failed", "out\n\n\nerr"},
      {"exit 3", "failed", "The agent failed without printing anything."},
      {"printf 'ok\\377'; echo err >&2; exit 1", "failed", "err"},
      {"printf 'ok\\377'", "done", "The agent finished without printing anything."},
      {"kill -9 $$", "failed", "The agent failed without printing anything."},
  };
  for (const Case& c : cases) {
    auto result = run(tool("claude", c.body));
    EXPECT_EQ(result.outcome, c.outcome) << c.body;
    EXPECT_EQ(result.response, c.response) << c.body;
  }
}

TEST_F(AgentRun, CannotStart) {
  const std::string missing = "Could not start the agent: No such file or directory (os error 2)";
  auto ok = tool("claude", "echo hi");
  EXPECT_EQ(run(bin_.path() / "nothing-here").response, missing);
  EXPECT_EQ(run(ok, {"claude"}, "", kNoTimeOut, nullptr, work_.path() / "no-such-folder").response, missing);
  auto not_executable = bin_.path() / "codex";
  write_text(not_executable, "#!/bin/sh\n");
  EXPECT_EQ(run(not_executable).response, "Could not start the agent: Permission denied (os error 13)");
  const std::string nul = "Could not start the agent: nul byte found in provided data";
  EXPECT_EQ(run(ok, {"claude", std::string("a\0b", 3)}).response, nul);
  EXPECT_EQ(run(ok, {"claude"}, "", kNoTimeOut, nullptr, std::nullopt, {{"K", std::string("v\0", 2)}}).response, nul);
  auto result = run(ok);
  EXPECT_EQ(result.outcome, "done");
  EXPECT_EQ(result.response, "hi");

  set_agent_supervisor_path(bin_.path() / "no-supervisor");
  result = run(ok);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_TRUE(result.response.starts_with("Could not start the agent: cannot run ")) << result.response;

  // Nothing set: looked for beside the running program (this test's), where
  // there is none; the text names the missing file.
  set_agent_supervisor_path({});
  EnvVar unset("QUARN_AGENT_SUPERVISOR", std::nullopt);
  result = run(ok);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_TRUE(result.response.starts_with("Could not start the agent: quarn-agent-supervisor is missing: it is neither at "))
      << result.response;
}

// Beside the program (as in the build), else where the install puts it.
TEST(AgentSupervisor, FoundBesideTheProgramOrInItsInstalledPlace) {
  TempDir prefix;
  auto bin = prefix.path() / "bin";
  auto beside = bin / "quarn-agent-supervisor";
  auto installed = (bin / QUARN_SUPERVISOR_DIR_FROM_BIN / "quarn-agent-supervisor").lexically_normal();
  EXPECT_EQ(installed, prefix.path() / "libexec" / "quarn-desktop" / "quarn-agent-supervisor");
  auto place = [](const std::filesystem::path& file, bool executable) {
    write_text(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), executable ? 0755 : 0644);
  };
  std::filesystem::create_directories(bin);
  auto missing = find_agent_supervisor(bin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quarn-agent-supervisor is missing: it is neither at " + beside.string() + " nor at " +
                                 installed.string());
  place(installed, true);
  EXPECT_EQ(find_agent_supervisor(bin), installed);
  place(beside, false);  // not runnable: passed over
  EXPECT_EQ(find_agent_supervisor(bin), installed);
  place(beside, true);
  EXPECT_EQ(find_agent_supervisor(bin), beside);
}

// The prompt goes in while the output comes out: an agent that prints more
// than a pipe holds before it reads, or that never reads, cannot hold the run.
TEST_F(AgentRun, InputAndOutputNeverDeadlock) {
  std::string prompt(3 << 20, 'p');
  auto talker = tool("claude", "head -c 2000000 /dev/zero | tr '\\0' o; wc -c >&2; exit 1");
  auto result = run(talker, {"claude"}, prompt);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_TRUE(result.response.ends_with(std::string(7000, 'o') + "\n\n" + std::to_string(prompt.size()))) << result.response.substr(result.response.size() - 40);

  auto deaf = tool("codex", "echo not listening");
  result = run(deaf, {"codex"}, prompt);
  EXPECT_EQ(result.outcome, "done");
  EXPECT_EQ(result.response, "not listening");

  // Neither reads nor ends: the time-out still comes.
  auto stuck = tool("kimi", "exec sleep 300");
  auto started = std::chrono::steady_clock::now();
  FastClock clock(50);
  result = run(stuck, {"kimi"}, prompt, 60, &clock);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_EQ(result.response, "The agent failed without printing anything.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHang);
}

// Children that stay in the group, leave it with setsid, or are orphaned by a
// double fork: after a time-out none of them is left.
const char* kTree =
    "echo $$ > \"$REC/agent.pid\"\n"
    "sleep 300 & echo $! > \"$REC/group.pid\"\n"
    "setsid sh -c 'echo $$ > \"$REC/session.pid\"; exec sleep 300' &\n"
    "( sh -c 'echo $$ > \"$REC/daemon.pid\"; exec sleep 300' & )\n"
    "while [ ! -s \"$REC/session.pid\" ] || [ ! -s \"$REC/daemon.pid\" ]; do sleep 0.01; done\n"
    "echo partial work\n"
    "touch \"$REC/ready\"\n";

// Waits until the supervisor has sent its start message, which names the
// agent to the program: only after it has does the supervisor hand its own
// standard streams over to /dev/null. An agent that stops or kills its
// supervisor before then leaves the program without the agent's pid. Gives
// up after a minute, which only a hang takes.
const char* kNamed =
    "i=0\n"
    "while [ \"$(readlink /proc/$PPID/fd/1)\" != /dev/null ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done\n";

TEST_F(AgentRun, TimeOutKillsTheWholeTree) {
  auto program = tool("claude", std::string(kTree) + "exec sleep 300");
  FastClock clock(50, rec("ready"));
  auto result = run(program, {"claude"}, "prompt", 60, &clock);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_EQ(result.response, "partial work");
  for (const char* name : {"agent.pid", "group.pid", "session.pid", "daemon.pid"}) {
    pid_t pid = read_pid(rec(name));
    ASSERT_GT(pid, 0) << name;
    // Gone for good: the supervisor has reaped it too.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << name << " " << pid << " is left";
  }
}

TEST_F(AgentRun, SupervisorKilledFromOutsideTakesTheGroupAlong) {
  auto program = tool("claude", "echo $$ > \"$REC/agent.pid\"\n" + std::string(kNamed) + "kill -9 $PPID; exec sleep 300");
  auto result = run(program);
  EXPECT_EQ(result.outcome, "failed");
  EXPECT_EQ(result.response, "The agent failed without printing anything.");
  pid_t agent = read_pid(rec("agent.pid"));
  ASSERT_GT(agent, 0);
  EXPECT_TRUE(eventually([&] { return !process_exists(agent); }));
}

// An agent that stops its own process group, or its supervisor: the run
// still ends at the time-out, as a time-out does, and nothing of the tree is
// left, stopped or not. Held by them, it would last at least as long as the
// agent's sleep, five minutes.
TEST_F(AgentRun, AStoppedAgentOrSupervisorCannotHoldTheRun) {
  struct Case {
    const char* what;
    std::string body;
    bool supervisor_stopped;  // then it is killed from outside after its grace
  };
  const Case cases[] = {
      {"the agent stops its own group", std::string(kTree) + "kill -STOP 0\nexec sleep 300", false},
      {"the agent stops the supervisor", kNamed + std::string(kTree) + "kill -STOP $PPID\nexec sleep 300", true},
  };
  const std::uint64_t timeout = 1;
  for (const Case& c : cases) {
    std::filesystem::remove(rec("ready"));
    const std::string marker = "QUARN_STOP_TEST=" + rec_.path().string() + "/" + c.what;
    // Real time from the moment the tree is in place.
    FastClock clock(1, rec("ready"));
    auto result = run(tool("claude", c.body), {"claude"}, "", timeout, &clock, std::nullopt,
                      {{"QUARN_STOP_TEST", marker.substr(marker.find('=') + 1)}});
    auto ended = std::filesystem::file_time_type::clock::now();
    EXPECT_EQ(result.outcome, "failed") << c.what;
    EXPECT_EQ(result.response, "partial work") << c.what;
    auto took = ended - std::filesystem::last_write_time(rec("ready"));
    EXPECT_LT(took, kHang) << c.what;
    EXPECT_EQ(processes_with(marker), std::vector<pid_t>{}) << c.what;
  }
}

// A stopped supervisor never reaps its agent, so the tree is killed from
// here. An agent that had ended before the order keeps its own exit code
// even so; one still running counts as killed by order.
TEST_F(AgentRun, KillTreePastAStoppedSupervisorKeepsTheCodeOfAnAgentThatHadEnded) {
  struct Case {
    const char* what;
    std::string end;  // what the agent does once its supervisor is stopped
    bool ended;
    int code;
  };
  const Case cases[] = {
      {"exited", "exit 7", true, 7},
      {"killed by a signal", "kill -TERM $$", true, 128 + SIGTERM},
      {"still running", "exec sleep 300", false, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(rec("agent.pid"));
    std::filesystem::remove(rec("named"));
    ChildSpec spec;
    // The agent stops its supervisor only once the start message, which
    // names the agent, is here: a supervisor stopped before it sent that
    // leaves no pid to take the code of, and kill_tree answers 1.
    spec.program = tool("claude", "echo $$ > \"$REC/agent.pid\"\n"
                                  "while [ ! -e \"$REC/named\" ]; do sleep 0.01; done\n"
                                  "kill -STOP $PPID; " + c.end);
    auto process = SupervisedProcess::start(spec);
    ASSERT_TRUE(process) << process.error();
    const pid_t supervisor = process->pipes().pid();
    // The start message is sent whole, in one write: its start result is
    // here only together with the pid.
    ASSERT_TRUE(eventually([&] { return process->start_result() == 0; })) << c.what << ": no start message";
    write_text(rec("named"), "");
    pid_t agent = -1;
    auto in_place = [&] {
      agent = read_pid(rec("agent.pid"));
      return agent > 0 && process_state(supervisor) == 'T' && (process_state(agent) == 'Z') == c.ended;
    };
    eventually(in_place);
    ASSERT_TRUE(in_place()) << c.what << ": supervisor " << process_state(supervisor) << ", agent "
                            << process_state(agent);
    auto started = std::chrono::steady_clock::now();
    auto code = process->kill_tree();
    ASSERT_TRUE(code) << c.what << ": " << code.error();
    EXPECT_EQ(*code, c.code) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - started, kSupervisorKillGrace) << c.what << ": not the forced path";
    EXPECT_FALSE(process_exists(agent)) << c.what;
  }
}

// After a normal exit what the agent left running stays, and the report does
// not wait for it to let go of the pipes (five minutes).
TEST_F(AgentRun, NormalExitLeavesTheRestRunning) {
  auto program = tool("claude", std::string(kTree) + "echo finished");
  auto started = std::chrono::steady_clock::now();
  auto result = run(program, {"claude"}, "prompt", 600, &system_clock());
  auto took = std::chrono::steady_clock::now() - started;
  for (const char* name : {"group.pid", "session.pid", "daemon.pid"}) left_running_.push_back(read_pid(rec(name)));
  EXPECT_EQ(result.outcome, "done");
  EXPECT_EQ(result.response, "partial work\nfinished");
  EXPECT_LT(took, kHang);
  for (pid_t pid : left_running_) EXPECT_TRUE(process_exists(pid)) << pid;
}

// Starts the supervisor by hand for `agent`, with `control` as its control
// socket and SIGPIPE at its default, as the program starts it. Its
// environment is this process's, with `extra_env` added. The pid, or -1.
pid_t spawn_supervisor(int control, const std::filesystem::path& agent, std::string extra_env = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string supervisor = QUARN_TEST_AGENT_SUPERVISOR, parent = std::to_string(::getpid()), program = agent.string();
  char* argv[] = {supervisor.data(), parent.data(), program.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  if (!extra_env.empty()) envp.push_back(extra_env.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, supervisor.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The desktop program's end closes its side of the control socket: the
// supervisor then takes the whole tree down and ends.
TEST_F(AgentRun, SupervisorEndsTheTreeWhenTheProgramGoes) {
  auto program = tool("claude", std::string(kTree) + "exec sleep 300");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  pid_t pid = spawn_supervisor(pair[1], program);
  ::close(pair[1]);
  ASSERT_GT(pid, 0);
  std::int32_t started = -1;
  ASSERT_EQ(::read(pair[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  EXPECT_EQ(started, 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rec("ready")); }));

  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code_of(status), 1);
  for (const char* name : {"agent.pid", "group.pid", "session.pid", "daemon.pid"}) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(read_pid(rec(name))))) << name;
  }
}

// The program gone between the supervisor's parent check and its start
// message: the failed write cannot kill the supervisor, and counts as the
// order to end. The agent just started goes with its tree.
TEST_F(AgentRun, SupervisorWhoseProgramWentBeforeTheStartMessageEndsTheTree) {
  auto program = tool("claude", "exec sleep 300");
  const std::string marker = "QUARN_START_MESSAGE_TEST=" + rec_.path().string();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  pid_t pid = spawn_supervisor(pair[1], program, marker);
  ::close(pair[1]);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(exit_code_of(status), 1);
  std::vector<pid_t> left = processes_with(marker);
  for (pid_t p : left) ::kill(p, SIGKILL);
  EXPECT_EQ(left, std::vector<pid_t>{});
}

// A git that never ends, with helpers in its group, in a session of their
// own and orphaned: at the bound the whole tree goes, where the child alone
// would last five minutes.
TEST(QuietOutputBound, ChildThatNeverEndsCountsAsEmpty) {
  TempDir dir;
  auto git = dir.path() / "git";
  write_text(git, "#!/bin/sh\necho true\nexport REC=\"$1\"\n" + std::string(kTree) + "exec sleep 300\n");
  ::chmod(git.c_str(), 0755);
  const char* const names[] = {"agent.pid", "group.pid", "session.pid", "daemon.pid"};
  // The tree must be in place before the bound strikes; a busy machine may
  // take longer to make it, so the bound doubles until it was.
  for (auto bound = std::chrono::milliseconds(3s);; bound *= 2) {
    SCOPED_TRACE("a bound of " + std::to_string(bound.count()) + " ms");
    for (const char* name : names) std::filesystem::remove(dir.path() / name);
    std::filesystem::remove(dir.path() / "ready");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_quiet_output(git, {dir.path().string()}, dir.path(), bound), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound + kHang);
    // Whatever of the tree was made is gone.
    for (const char* name : names) {
      pid_t pid = read_pid(dir.path() / name);
      if (pid > 0) {
        EXPECT_FALSE(process_exists(pid)) << name << " " << pid << " is left";
      }
    }
    if (std::filesystem::exists(dir.path() / "ready")) break;
    ASSERT_LT(bound, kHang) << "the tree was not in place within the bound";
  }

  // A child that ends but leaves a process holding its output.
  write_text(git, "#!/bin/sh\necho true\nsleep 300 &\necho $! > \"$1\"\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_quiet_output(git, {(dir.path() / "pid2").string()}, dir.path(), 2 * kHang), "true");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHang);
  ::kill(read_pid(dir.path() / "pid2"), SIGKILL);
}

}  // namespace
}  // namespace quarn_desktop::agent
