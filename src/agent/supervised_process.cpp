#include "src/agent/supervised_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "src/agent/process_tree.hpp"
#include "src/agent/unicode_text.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

using namespace std::chrono_literals;

std::filesystem::path& supervisor_override() {
  static auto* path = new std::filesystem::path();
  return *path;
}
std::mutex& supervisor_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

bool runnable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

SupervisedProcess::SupervisedProcess(Child supervisor, support::UniqueFd control)
    : supervisor_(std::move(supervisor)), control_(std::move(control)) {}

SupervisedProcess::~SupervisedProcess() {
  if (!ended_ && supervisor_.pid() > 0) (void)kill_tree();
}

std::expected<SupervisedProcess, std::string> SupervisedProcess::start(const ChildSpec& program) {
  auto supervisor = agent_supervisor_path();
  if (!supervisor) return std::unexpected(supervisor.error());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(support::last_os_error_text());
  }
  support::UniqueFd control(pair[0]), control_child(pair[1]);

  ChildSpec run = program;
  run.program = *supervisor;
  run.args = {std::to_string(::getpid()), program.program.string()};
  run.args.insert(run.args.end(), program.args.begin(), program.args.end());
  run.descriptor_3 = control_child.get();
  // The supervisor's death signal follows the calling thread, which waits
  // for the supervisor's end before it goes on.
  auto child = spawn_child(run);
  if (!child) return std::unexpected(child.error());
  return SupervisedProcess(std::move(*child), std::move(control));
}

std::expected<int, std::string> SupervisedProcess::reaped(int status) {
  ended_ = true;
  if (WIFSIGNALED(status)) kill_left_groups();
  return exit_code_of(status);
}

std::expected<std::optional<int>, std::string> SupervisedProcess::check_exit() {
  if (ended_) return std::unexpected(std::string("the supervisor was already waited for"));
  int status = 0;
  pid_t r = ::waitpid(supervisor_.pid(), &status, WNOHANG);
  if (r == supervisor_.pid()) return reaped(status);
  if (r < 0 && errno != EINTR) {
    std::string error = support::last_os_error_text();
    ended_ = true;  // beyond reach: never waited for again
    return std::unexpected(error);
  }
  return std::nullopt;
}

std::expected<int, std::string> SupervisedProcess::kill_tree() {
  if (ended_) return std::unexpected(std::string("the supervisor was already waited for"));
  // A program that has ended but that the supervisor has not reaped yet
  // ended before the order. Its code is taken now: a supervisor that cannot
  // reap it (stopped) cannot tell it either.
  std::optional<int> ended_before;
  if (pid_t program = started_program(); program > 0) ended_before = unreaped_exit_status(program, supervisor_.pid());
  char order = 'k';
  ::send(control_.get(), &order, 1, MSG_NOSIGNAL);
  // Real time, whatever clock the caller's own waits run on: this is the
  // time the system takes to end the processes.
  auto give_up = std::chrono::steady_clock::now() + kSupervisorKillGrace;
  for (;;) {
    auto code = check_exit();
    if (!code || *code) return code ? std::expected<int, std::string>(**code) : std::unexpected(code.error());
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(5ms);
  }
  // The supervisor did not end in time: stopped, or stuck. While it lives
  // it is the reaper of the whole tree, so every process of the tree, the
  // program's group among them, is still below it and found by the scan.
  // Killed before the supervisor, none of them can slip away to init.
  kill_descendants(supervisor_.pid());
  ::kill(supervisor_.pid(), SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(supervisor_.pid(), &status, 0);
  } while (r < 0 && errno == EINTR);
  ended_ = true;
  if (r < 0) return std::unexpected(support::last_os_error_text());
  // A supervisor that ended by itself just before the kill told the code.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return ended_before ? exit_code_of(*ended_before) : 1;
}

void SupervisedProcess::read_start_message() {
  auto* bytes = reinterpret_cast<char*>(message_);
  while (message_bytes_ < sizeof message_) {
    ssize_t n = ::recv(control_.get(), bytes + message_bytes_, sizeof message_ - message_bytes_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    message_bytes_ += static_cast<std::size_t>(n);
  }
}

pid_t SupervisedProcess::started_program() {
  read_start_message();
  return message_bytes_ == sizeof message_ && message_[0] == 0 && message_[1] > 0 ? message_[1] : -1;
}

int SupervisedProcess::start_result() {
  read_start_message();
  return message_bytes_ >= sizeof message_[0] ? message_[0] : -1;
}

void SupervisedProcess::kill_left_groups() {
  // The supervisor is gone, and its orphans with it went to init: only the
  // process groups can still be reached. A group's id is not handed out
  // again while any member lives.
  if (pid_t program = started_program(); program > 0) ::kill(-program, SIGKILL);
  ::kill(-supervisor_.pid(), SIGKILL);
}

std::string run_quiet_output(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder, std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  constexpr auto kLeftBehindGrace = 1s;
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.folder = folder;
  auto process = SupervisedProcess::start(spec);
  if (!process) return {};
  Child& pipes = process->pipes();
  // Any longer bound is as good as none, and stays within what the clock counts.
  bound = std::min<std::chrono::milliseconds>(bound, std::chrono::hours(24 * 365));
  auto deadline = clock::now() + bound;
  std::string out;
  bool exited = false;
  for (;;) {
    if (!exited) {
      auto code = process->check_exit();
      if (!code || *code) {
        exited = true;
        deadline = std::min(deadline, clock::now() + kLeftBehindGrace);
      }
    }
    if (exited && pipes.stdout_fd() < 0 && pipes.stderr_fd() < 0) break;
    auto now = clock::now();
    if (now >= deadline) break;
    // Short polls while the program runs: its exit is checked between them.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
    if (!exited) wait = std::min<std::chrono::milliseconds>(wait, 20ms);
    // Only standard output is wanted; standard error is drained and dropped.
    if (!pipes.read_ready_output(static_cast<int>(wait.count()), out, nullptr)) break;
  }
  pipes.release();
  if (!exited) {
    (void)process->kill_tree();
    return {};
  }
  if (process->start_result() != 0) return {};
  return std::string(trim_white_space(support::to_utf8_lossy(out)));
}

std::expected<std::filesystem::path, std::string> find_agent_supervisor(const std::filesystem::path& program_folder) {
  auto beside = program_folder / kSupervisorName;
  if (runnable_file(beside)) return beside;
  auto installed = (program_folder / kSupervisorInstallDir / kSupervisorName).lexically_normal();
  if (runnable_file(installed)) return installed;
  return std::unexpected(std::string(kSupervisorName) + " is missing: it is neither at " + beside.string() +
                         " nor at " + installed.string());
}

void set_agent_supervisor_path(const std::filesystem::path& path) {
  std::lock_guard lock(supervisor_mutex());
  supervisor_override() = path;
}

std::expected<std::filesystem::path, std::string> agent_supervisor_path() {
  std::filesystem::path chosen;
  {
    std::lock_guard lock(supervisor_mutex());
    chosen = supervisor_override();
  }
  if (chosen.empty()) {
    if (const char* path = std::getenv("QUARN_AGENT_SUPERVISOR"); path != nullptr && *path != '\0') chosen = path;
  }
  if (chosen.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the running program: " + support::os_error_text(ec.value()));
    return find_agent_supervisor(self.parent_path());
  }
  if (::access(chosen.c_str(), X_OK) != 0) {
    return std::unexpected("cannot run " + chosen.string() + ": " + support::last_os_error_text());
  }
  return chosen;
}

}  // namespace quarn_desktop::agent
