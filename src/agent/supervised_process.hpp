#pragma once
// A program run under quarn-agent-supervisor, a child subreaper that holds
// the program's whole process tree: whatever the program starts stays below
// the supervisor, whichever session or group it moves to, so the tree can be
// taken down as one. The program gets a process group of its own, so nothing
// it does to its group reaches the supervisor.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "src/agent/child_process.hpp"
#include "src/support/unique_fd.hpp"

namespace quarn_desktop::agent {

class SupervisedProcess {
 public:
  // Starts `program.program` (a path, never looked up) under the supervisor,
  // with the pipes, folder and environment that `program` asks for; the
  // supervisor runs in a session of its own. Fails with the system's text,
  // or with a sentence naming the supervisor when it cannot be found.
  static std::expected<SupervisedProcess, std::string> start(const ChildSpec& program);

  // A moved-from process holds no supervisor and kills nothing.
  SupervisedProcess(SupervisedProcess&& other) noexcept = default;
  SupervisedProcess& operator=(SupervisedProcess&&) = delete;
  SupervisedProcess(const SupervisedProcess&) = delete;
  // A tree still running goes as by kill_tree.
  ~SupervisedProcess();

  // The program's pipe ends.
  Child& pipes() { return supervisor_; }

  // Without waiting: the program's exit code once the supervisor has ended,
  // nothing while it runs, the system's text when the check fails. A
  // supervisor killed from outside could not take the tree along: what is
  // left of the program's group and its own goes then.
  std::expected<std::optional<int>, std::string> check_exit();

  // Orders the whole tree killed and waits for the supervisor. Should it not
  // have ended within kSupervisorKillGrace (stopped, say), the tree and the
  // supervisor are killed from here. The program's own exit code when it
  // ended before the order, else 1.
  std::expected<int, std::string> kill_tree();

  // The supervisor's word on starting the program: 0, or the errno of the
  // failed start; -1 when it has said nothing.
  int start_result();

 private:
  SupervisedProcess(Child supervisor, support::UniqueFd control);
  // Takes in what the supervisor has sent so far, without waiting.
  void read_start_message();
  // The program's pid, once the supervisor has said it started it; else -1.
  pid_t started_program();
  void kill_left_groups();
  std::expected<int, std::string> reaped(int status);

  Child supervisor_;
  support::UniqueFd control_;
  bool ended_ = false;  // reaped, or beyond reach
  std::int32_t message_[2] = {-1, -1};  // start result, program pid
  std::size_t message_bytes_ = 0;
};

// How long the supervisor has, after the order to kill the tree, before the
// tree and the supervisor are killed from here.
inline constexpr std::chrono::seconds kSupervisorKillGrace{3};

// Runs `program` in `folder` under the supervisor with empty input and
// returns its standard output decoded as UTF-8 (ill-formed parts as U+FFFD),
// White_Space trimmed; the empty text when it cannot be started. Exit code
// and errors are ignored. A program still running after `bound` has its
// whole tree killed and counts as having printed nothing. Once it has
// exited, processes it left behind may hold the pipes a second longer; then
// what was read is what it printed.
std::string run_quiet_output(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder,
                             std::chrono::milliseconds bound = std::chrono::minutes(2));

// The supervisor's file name, and where it is installed relative to the
// folder of the desktop program.
inline constexpr const char* kSupervisorName = "quarn-agent-supervisor";
inline constexpr const char* kSupervisorInstallDir = QUARN_SUPERVISOR_DIR_FROM_BIN;

// The supervisor beside the program in `program_folder`, else in the
// installed place relative to it; else a sentence that names the missing
// file and where it was looked for.
std::expected<std::filesystem::path, std::string> find_agent_supervisor(const std::filesystem::path& program_folder);

// The supervisor to use: the one set here, else $QUARN_AGENT_SUPERVISOR,
// else the one found for the running program. Tests point it at the build's
// copy.
void set_agent_supervisor_path(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> agent_supervisor_path();

}  // namespace quarn_desktop::agent
