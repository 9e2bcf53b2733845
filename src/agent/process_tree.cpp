#include "src/agent/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace quarn_desktop::agent {
namespace {

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
};

// Room for the whole of /proc/PID/stat: past the name, 50 numbers.
using StatBuffer = char[2048];

// The state and parent of a process from /proc/PID/stat, and in `rest` what
// follows them; false when it has vanished or cannot be read.
bool read_stat(const char* pid, StatBuffer& buf, char& state, pid_t& parent, const char** rest = nullptr) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold anything, even ')'.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr) return false;
  int ppid;
  int end = 0;
  if (std::sscanf(close_paren + 1, " %c %d%n", &state, &ppid, &end) != 2) return false;
  parent = static_cast<pid_t>(ppid);
  if (rest != nullptr) *rest = close_paren + 1 + end;
  return true;
}

// The parent of a live process; false for one that has ended, vanished or
// cannot be read.
bool read_live_parent(const char* pid, pid_t& parent) {
  StatBuffer buf;
  char state;
  return read_stat(pid, buf, state, parent) && state != 'Z' && state != 'X';
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t root) {
  std::vector<ProcessEntry> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      pid_t parent = 0;
      if (read_live_parent(entry->d_name, parent)) all.push_back({static_cast<pid_t>(pid), parent});
    }
    ::closedir(dir);
  }
  std::vector<pid_t> found{root};
  for (std::size_t k = 0; k < found.size(); ++k) {
    for (const auto& [pid, parent] : all) {
      if (parent == found[k]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

void kill_descendants(pid_t root) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<pid_t> left = live_descendants(root);
    if (left.empty() || std::chrono::steady_clock::now() > give_up) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    // A killed process takes a moment to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<int> unreaped_exit_status(pid_t pid, pid_t parent) {
  char name[24];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  StatBuffer buf;
  char state;
  pid_t its_parent;
  const char* field = nullptr;
  if (!read_stat(name, buf, state, its_parent, &field) || state != 'Z' || its_parent != parent) return std::nullopt;
  // The exit status, field 52 (from Linux 3.5 on), comes 48 fields after
  // the parent, field 4. (The system shows 0 there to those who may not
  // trace the process: a set-user-ID program's, not the user's own tools'.)
  for (int skipped = 0; skipped < 47; ++skipped) {
    field += std::strspn(field, " ");
    field += std::strcspn(field, " \n");
    if (*field != ' ') return std::nullopt;
  }
  char* end = nullptr;
  long status = std::strtol(field, &end, 10);
  if (end == field || (*end != ' ' && *end != '\n' && *end != '\0')) return std::nullopt;
  return static_cast<int>(status);
}

}  // namespace quarn_desktop::agent
