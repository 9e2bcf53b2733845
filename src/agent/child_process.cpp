/*
 * Starts a child process with posix_spawn in a session of its own, with each of its three standard
 * streams either piped back to the runner or sent to /dev/null, and wraps it in a Child that owns
 * the process id and the runner's ends of the pipes. The descriptors can be handed out with
 * take_stdin and the others, or kept for wait_with_output, which closes the input, reads both
 * outputs to their end and then reaps the child. write_child_stdin writes a whole buffer to a
 * child's input, and exit_code_of turns a wait status into one exit number.
 */
#include "src/agent/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "src/support/os_error.hpp"

// Used as the child's environment when the spec gives none.
extern char** environ;

namespace quarn_desktop::agent {
namespace {

// A child that exits early must not take the runner down with SIGPIPE.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Setting the descriptor to -1 makes a second close a no-op, which release and the destructors
// rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close when the Pipe goes out of scope, so every early return in spawn_child closes
// what was made; ends moved out with std::exchange are left open.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

}  // namespace

// Delegates to move assignment, which leaves each member of `other` at -1 so its destructor closes
// nothing.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Closes only this Child's three descriptors; its process id is not waited on here.
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// Ownership passes to the caller, who must close it; a second call returns -1.
int Child::take_stdin() { return std::exchange(stdin_fd_, -1); }
int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::take_stderr() { return std::exchange(stderr_fd_, -1); }

void Child::close_stdin() { close_fd(stdin_fd_); }

// Polls the open output descriptors for up to timeout_ms and reads one chunk from each ready one;
// a read of zero or an error closes that descriptor, and standard error bytes are dropped when
// `err` is null. Returns false only when poll fails with something other than EINTR.
bool Child::read_ready_output(int timeout_ms, std::string& out, std::string* err) {
  pollfd fds[2];
  int n = 0;
  if (stdout_fd_ >= 0) fds[n++] = {stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
  int ready = ::poll(fds, n, timeout_ms);
  if (ready < 0) return errno == EINTR;
  char buf[65536];
  for (int k = 0; k < n && ready > 0; ++k) {
    if (fds[k].revents == 0) continue;
    ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Decided before any close, since close_fd sets the member to -1.
    bool is_out = fds[k].fd == stdout_fd_;
    if (got <= 0) {
      close_fd(is_out ? stdout_fd_ : stderr_fd_);
      continue;
    }
    if (is_out) {
      out.append(buf, static_cast<std::size_t>(got));
    } else if (err != nullptr) {
      err->append(buf, static_cast<std::size_t>(got));
    }
  }
  return true;
}

Child::Completed Child::wait_with_output() {
  Completed done;
  // Closing the input first lets a child that reads to its end finish, instead of both sides
  // waiting on each other.
  close_stdin();
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    if (!read_ready_output(-1, done.out, &done.err)) break;
  }
  release();
  if (pid_ > 0) {
    int status = 0;
    pid_t r;
    // Retried on EINTR; when waitpid fails, exit_code keeps its starting value.
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) done.exit_code = exit_code_of(status);
    pid_ = -1;
  }
  return done;
}

// Example: exit(3) gives 3, a child killed by signal 9 gives 137, and any other status gives -1.
int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::expected<Child, std::string> spawn_child(const ChildSpec& spec) {
  ignore_sigpipe_once();
  Pipe in, out, err;
  // O_CLOEXEC keeps these ends out of other programs started later; the dup2 file actions give the
  // child copies without that flag. A failed pipe2 leaves the earlier pipes to the Pipe
  // destructors.
  auto make_pipe = [](Pipe& p) { int fds[2]; if (::pipe2(fds, O_CLOEXEC) != 0) return false; p.read = fds[0]; p.write = fds[1]; return true; };
  if ((spec.pipe_stdin && !make_pipe(in)) || (spec.pipe_stdout && !make_pipe(out)) ||
      (spec.pipe_stderr && !make_pipe(err))) {
    return std::unexpected(support::last_os_error_text());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A caller's descriptor reaches the child as descriptor 3.
  if (spec.descriptor_3 >= 0) posix_spawn_file_actions_adddup2(&actions, spec.descriptor_3, 3);
  // Nothing else of the program reaches the child, not even a descriptor
  // some library left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&actions, spec.descriptor_3 >= 0 ? 4 : 3);
  if (spec.folder) posix_spawn_file_actions_addchdir_np(&actions, spec.folder->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The runner ignores SIGPIPE and an ignored signal stays ignored across exec, so the child gets
  // the default back and starts with no signal blocked.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own: the whole tree can be signalled as one group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  // The program path is the child's argv[0], followed by spec.args.
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.environment) {
    // Copied so that data() yields the non-const char pointers posix_spawn takes.
    env_text = *spec.environment;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // No PATH search: spec.program must name the file. The error comes back as the return value, not
  // in errno.
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(support::os_error_text(rc));

  Child child;
  child.pid_ = pid;
  // Moving the runner's ends out leaves -1 behind for the Pipe destructors, which then close only
  // the child's ends, so the runner sees the end of output once the child closes its copies.
  child.stdin_fd_ = std::exchange(in.write, -1);
  child.stdout_fd_ = std::exchange(out.read, -1);
  child.stderr_fd_ = std::exchange(err.read, -1);
  return child;
}

// With SIGPIPE ignored, a child that has closed its input makes write fail with an error instead
// of ending the runner.
std::expected<void, std::string> write_child_stdin(int fd, std::string_view bytes) {
  ignore_sigpipe_once();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::last_os_error_text());
    }
    // A write of zero bytes would otherwise loop for ever.
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quarn_desktop::agent
