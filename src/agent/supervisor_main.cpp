// quarn-agent-supervisor: runs one agent tool for the desktop program and
// keeps its whole process tree in hand.
//
//   quarn-agent-supervisor PARENT_PID PROGRAM [ARGUMENT...]
//
// Standard input, output and error are handed to the agent; descriptor 3 is
// the control socket. The supervisor is a child subreaper, so every
// descendant, whether it left the process group, the session or its parent,
// stays a descendant and can be found and reaped. The agent gets a process
// group of its own: what it does to its group (a stop, say) never reaches
// the supervisor. On the socket the supervisor first sends the result of
// starting the agent and the agent's pid (two 32-bit integers: 0 or the
// errno of the failed start, then the pid or -1).
// A byte or the end of the socket (the desktop program gone) is the order to
// kill the whole tree; so is a start message that cannot be sent. It exits
// with the agent's exit code (128 + signal for an agent ended by a signal, 1
// for one killed by order, 127 when the agent could not be started) and
// leaves whatever the agent left running alone.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "src/agent/process_tree.hpp"

extern char** environ;

namespace {

constexpr int kControl = 3;

int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Kills and reaps every descendant. Orphans come back to us as their
// parents die, so the round repeats until no child is left.
void kill_tree(pid_t agent, int& agent_status, bool& agent_ended) {
  for (;;) {
    for (pid_t pid : quarn_desktop::agent::live_descendants(::getpid())) ::kill(pid, SIGKILL);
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

// False when the program's end of the socket is gone. Without SIGPIPE: a
// program that died after the parent check must not take the supervisor
// down before it has killed the agent it just started.
bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t agent = -1;
  std::int32_t started = kill_ordered ? ECHILD : ::posix_spawn(&agent, argv[2], nullptr, &attr, argv + 2, environ);
  posix_spawnattr_destroy(&attr);
  const std::int32_t start_message[2] = {started, started == 0 ? static_cast<std::int32_t>(agent) : -1};
  if (!send_all(kControl, start_message, sizeof start_message)) kill_ordered = true;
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
