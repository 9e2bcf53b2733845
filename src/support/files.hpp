#pragma once
// Whole-file writes and the per-user folders.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace quarn_desktop::support {

// Writes `bytes` to a fresh temporary file beside `path`, flushes it to disk,
// renames it over `path` and flushes the folder, so a reader sees either the
// old file or the whole new one. The temporary file is removed on failure.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode = 0644);

// The same inside the open folder `dir_fd`: `name` is created, renamed and
// flushed relative to it, so the folder cannot be swapped for another (a
// link planted at `name` is replaced, never followed).
std::expected<void, std::string> write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                                                      mode_t mode = 0644);

// Reads a whole regular file (a link is followed). Anything else, a named
// pipe or a device included, fails at once with "not a regular file".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// The same for `name` relative to the open folder `dir_fd`; `info`, when
// given, receives the metadata of the file that was read.
std::expected<std::string, std::string> read_file_at(int dir_fd, const char* name, struct stat* info = nullptr);
// The same for a file the caller opened (with O_NONBLOCK, for the same
// reason); `fd` stays open.
std::expected<std::string, std::string> read_open_file(int fd, struct stat* info = nullptr);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. False with
// errno set on failure.
bool write_all(int fd, std::string_view bytes);

// The user's home: USERPROFILE, else HOME (empty values count as unset).
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; none when neither can
// be formed.
std::optional<std::filesystem::path> user_config_base_dir();

}  // namespace quarn_desktop::support
