#pragma once
#include <string>

namespace quarn_desktop::support {

// "<system message> (os error N)", the form every failed system call takes in
// the answers the page sees.
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error_text();

}  // namespace quarn_desktop::support
