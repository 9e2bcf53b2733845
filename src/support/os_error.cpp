#include "src/support/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace quarn_desktop::support {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace quarn_desktop::support
