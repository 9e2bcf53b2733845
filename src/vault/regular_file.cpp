/*
 * Reads a whole file into a string through one descriptor, checking its type with fstat on that
 * descriptor and reading it in 16 KiB chunks until end of file.
 */
#include "src/vault/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/support/os_error.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(support::last_os_error_text());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(support::last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other failure discards the bytes read so
      // far.
      if (errno == EINTR) continue;
      return std::unexpected(support::last_os_error_text());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quarn_desktop::vault
