#pragma once
// Reading the vault's own small files (the owner claim, trash manifests).
#include <expected>
#include <filesystem>
#include <string>

namespace quarn_desktop::vault {

// The whole content of the regular file at `path` (a link is followed). The
// open never blocks and the type is checked on the descriptor, so a named
// pipe or a device planted at that name fails at once instead of hanging the
// caller or feeding it without end. Errors: the OS error text, or
// "not a regular file".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace quarn_desktop::vault
