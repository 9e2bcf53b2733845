#include "src/support/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/support/os_error.hpp"

namespace quarn_desktop::support {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, std::string> write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                                                      mode_t mode) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  std::string tmp = name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
                    std::to_string(counter.fetch_add(1));
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_os_error_text());
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(os_error_text(err));
  };
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fchmod(fd, mode) != 0) return fail(errno);  // umask must not widen or narrow it
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(os_error_text(err));
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(os_error_text(err));
  }
  // The rename is durable only once the folder itself is flushed.
  ::fsync(dir_fd);
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode) {
  auto dir = path.parent_path();
  const char* dir_name = dir.empty() ? "." : dir.c_str();
  int dfd = ::open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we may write in but not list: written all the same, unflushed.
  if (dfd < 0 && errno == EACCES) dfd = ::open(dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(last_os_error_text());
  auto written = write_file_atomic_at(dfd, path.filename().string(), bytes, mode);
  ::close(dfd);
  return written;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return read_file_at(AT_FDCWD, path.c_str());
}

std::expected<std::string, std::string> read_file_at(int dir_fd, const char* name, struct stat* info) {
  // Non-blocking open and a type check on the descriptor: a named pipe or a
  // device planted at a file's name fails at once instead of hanging the
  // caller or feeding it without end.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  auto text = read_open_file(fd, info);
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> read_open_file(int fd, struct stat* info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (info != nullptr) *info = st;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto p = env_path("USERPROFILE")) return p;
  return env_path("HOME");
}

std::optional<std::filesystem::path> user_config_base_dir() {
  // A relative XDG_CONFIG_HOME is invalid (XDG base directories): settings
  // would otherwise move with the working folder.
  if (auto p = env_path("XDG_CONFIG_HOME"); p && p->is_absolute()) return p;
  if (auto h = env_path("HOME")) return *h / ".config";
  return std::nullopt;
}

}  // namespace quarn_desktop::support
