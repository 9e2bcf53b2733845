#pragma once
// Opens a path below a folder that is already open, following no link on the
// way and never leaving that folder, whatever is swapped in while it runs.
#include <cstdint>
#include <string_view>

namespace quarn_desktop::vault {

// Opens `rel` ("/" between plain names) below the folder `base_fd` with
// `flags` (O_CLOEXEC and O_NOFOLLOW are added). A link anywhere along `rel`
// fails with ELOOP (ENOTDIR where a folder was swapped for a link to a
// file). Uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it (a `rel` of PATH_MAX or more in pieces, each below the one
// before), else opens one name at a time, each relative to the folder
// opened before it. Returns the descriptor, or -1 with errno set.
int open_beneath(int base_fd, std::string_view rel, int flags);

// Tests run the one-name-at-a-time path too, whatever the kernel has.
void use_open_beneath_fallback_for_testing(bool on);
// The bytes of `rel` that open_beneath has been given so far in this
// process: tests count with it what a lookup by names costs.
std::uint64_t open_beneath_bytes_for_testing();

}  // namespace quarn_desktop::vault
