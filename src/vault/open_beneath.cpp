#include "src/vault/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

// Unknown until the first call tells whether the kernel has openat2.
enum Support : int { kUnknown, kPresent, kAbsent };
std::atomic<int> g_openat2{kUnknown};
std::atomic<bool> g_force_fallback{false};
std::atomic<std::uint64_t> g_bytes_given{0};

// The kernel refuses a path of PATH_MAX bytes or more, and trees may be
// deeper than that: a longer path is opened in pieces of at most this many
// bytes, each cut at a "/" and opened below the piece before it.
constexpr std::size_t kLongPath = 4000;

// One openat2 call below `dir`, retried while a rename races the lookup.
int openat2_beneath(int dir, std::string_view rel, int flags) {
  std::string path(rel);
  open_how how{};
  how.flags = static_cast<unsigned>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (errno != EAGAIN || attempt >= 8) return -1;
  }
}

int openat2_in_pieces(int base_fd, std::string_view rel, int flags) {
  UniqueFd held;  // the piece opened last; base_fd before the first
  int dir = base_fd;
  for (;;) {
    std::size_t cut = rel.size() <= kLongPath ? std::string_view::npos : rel.rfind('/', kLongPath);
    // The last piece, or a name longer than any folder holds (the kernel says so).
    if (cut == std::string_view::npos || cut == 0) return openat2_beneath(dir, rel, flags);
    UniqueFd next(openat2_beneath(dir, rel.substr(0, cut), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    held = std::move(next);
    dir = held.get();
    rel.remove_prefix(cut + 1);
  }
}

int open_one_name_at_a_time(int base_fd, std::string_view rel, int flags) {
  UniqueFd held;  // the folder opened last; base_fd before the first
  int dir = base_fd;
  for (std::size_t start = 0;;) {
    std::size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return -1;
    }
    if (slash == std::string_view::npos) return ::openat(dir, name.c_str(), flags);
    UniqueFd next(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    held = std::move(next);
    dir = held.get();
    start = slash + 1;
  }
}

}  // namespace

int open_beneath(int base_fd, std::string_view rel, int flags) {
  g_bytes_given.fetch_add(rel.size(), std::memory_order_relaxed);
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (g_openat2.load(std::memory_order_relaxed) != kAbsent && !g_force_fallback.load(std::memory_order_relaxed)) {
    int fd = openat2_in_pieces(base_fd, rel, flags);
    if (fd >= 0) {
      g_openat2.store(kPresent, std::memory_order_relaxed);
      return fd;
    }
    if (errno == ENOSYS) {
      g_openat2.store(kAbsent, std::memory_order_relaxed);
    } else if (errno == EPERM && g_openat2.load(std::memory_order_relaxed) == kUnknown) {
      // Some container filters refuse unknown calls with EPERM: if the old
      // way opens what openat2 would not, the filter is the cause.
      fd = open_one_name_at_a_time(base_fd, rel, flags);
      if (fd >= 0) g_openat2.store(kAbsent, std::memory_order_relaxed);
      return fd;
    } else {
      return -1;
    }
  }
  return open_one_name_at_a_time(base_fd, rel, flags);
}

void use_open_beneath_fallback_for_testing(bool on) { g_force_fallback.store(on); }

std::uint64_t open_beneath_bytes_for_testing() { return g_bytes_given.load(); }

}  // namespace quarn_desktop::vault
