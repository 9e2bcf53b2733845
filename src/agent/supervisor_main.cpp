// quarn-agent-supervisor: runs one agent tool for the desktop program and
// keeps its whole process tree in hand.
//
//   quarn-agent-supervisor PARENT_PID PROGRAM [ARGUMENT...]
//
// Standard input, output and error are handed to the agent; descriptor 3 is
// the control socket. The supervisor is a child subreaper, so every
// descendant, whether it left the process group, the session or its parent,
// stays a descendant and can be found and reaped. On the socket it first
// sends the result of starting the agent (a 32-bit errno, 0 when started).
// A byte or the end of the socket (the desktop program gone) is the order to
// kill the whole tree. It exits with the agent's exit code (128 + signal for
// an agent ended by a signal, 1 for one killed by order, 127 when the agent
// could not be started) and leaves whatever the agent left running alone.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kControl = 3;

int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Parent pid of `pid` from /proc, or -1.
pid_t parent_of(const char* pid) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold anything, even ')'.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr) return -1;
  char state;
  int ppid;
  if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// Every live process below this one.
std::vector<pid_t> descendants() {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      pid_t parent = parent_of(entry->d_name);
      if (parent > 0) all.emplace_back(static_cast<pid_t>(pid), parent);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> found{::getpid()};
  for (std::size_t k = 0; k < found.size(); ++k) {
    for (const auto& [pid, parent] : all) {
      if (parent == found[k]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// Kills and reaps every descendant. Orphans come back to us as their
// parents die, so the round repeats until no child is left.
void kill_tree(pid_t agent, int& agent_status, bool& agent_ended) {
  for (;;) {
    for (pid_t pid : descendants()) ::kill(pid, SIGKILL);
    // One blocking wait, then whatever else has ended, before the next scan.
    int flags = 0;
    for (;;) {
      int status = 0;
      pid_t gone = ::waitpid(-1, &status, flags);
      if (gone < 0 && errno == EINTR) continue;
      if (gone < 0 && flags == 0) return;  // ECHILD: nothing is left
      if (gone <= 0) break;
      if (gone == agent && !agent_ended) {
        agent_ended = true;
        agent_status = status;
      }
      flags = WNOHANG;
    }
  }
}

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || ::fcntl(kControl, F_GETFD) < 0) return 127;
  ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
  pid_t expected_parent = static_cast<pid_t>(std::atol(argv[1]));

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);

  // Gone with the desktop program: the death signal, and the check for a
  // parent that died before it was set.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  bool kill_ordered = ::getppid() != expected_parent;

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t agent = -1;
  std::int32_t started = kill_ordered ? ECHILD : ::posix_spawn(&agent, argv[2], nullptr, &attr, argv + 2, environ);
  posix_spawnattr_destroy(&attr);
  write_all(kControl, &started, sizeof started);
  if (started != 0) return 127;

  // The pipes belong to the agent's tree alone: once it is done with them
  // they close, whatever this process does.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup3(null, fd, 0);
  ::close(null);

  int agent_status = 0;
  bool agent_ended = false;
  while (!kill_ordered && !agent_ended) {
    pollfd fds[2] = {{kControl, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill_ordered = true;
      break;
    }
    if (fds[0].revents != 0) kill_ordered = true;
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) kill_ordered = true;
        // A SIGCHLD may stand for several children.
        int status = 0;
        pid_t gone;
        while ((gone = ::waitpid(-1, &status, WNOHANG)) > 0) {
          if (gone == agent) {
            agent_ended = true;
            agent_status = status;
          }
        }
        break;
      }
    }
  }
  if (kill_ordered) {
    // An agent that ended just before the order keeps its own exit code.
    int status = 0;
    pid_t gone;
    while ((gone = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (gone == agent && !agent_ended) {
        agent_ended = true;
        agent_status = status;
      }
    }
    bool ended_before = agent_ended;
    kill_tree(agent, agent_status, agent_ended);
    return ended_before ? code_of(agent_status) : 1;
  }
  return code_of(agent_status);
}
