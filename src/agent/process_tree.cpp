#include "src/agent/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quarn_desktop::agent {
namespace {

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
};

// The parent of a live process from /proc/PID/stat; false for one that has
// ended, vanished or cannot be read.
bool read_live_parent(const char* pid, pid_t& parent) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold anything, even ')'.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr) return false;
  char state;
  int ppid;
  if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return false;
  if (state == 'Z' || state == 'X') return false;
  parent = static_cast<pid_t>(ppid);
  return true;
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

}  // namespace quarn_desktop::agent
