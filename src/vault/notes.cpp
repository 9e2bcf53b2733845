#include "src/vault/notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/support/files.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/sha256.hpp"
#include "src/vault/time_stamps.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

std::string read_error(std::string_view detail) { return "Cannot read that file: " + std::string(detail); }
std::string write_error(int err) { return "Cannot write that file: " + support::os_error_text(err); }

// The read and the save, from where the guard's walk stands.
std::expected<std::string, std::string> read_note(VaultWalk& walk);
std::expected<std::string, std::string> write_note(VaultWalk& walk, std::string_view path, std::string_view text);

}  // namespace

std::string temp_file_name(std::string_view name, std::uint64_t unix_nanos, std::size_t name_max) {
  std::string_view stem = name;
  if (name != "..") {
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  }
  const std::string tail = ".quarn-" + std::to_string(unix_nanos) + ".tmp";
  // Every name the folder takes can be saved: a stem too long for the
  // temporary name is cut, on a character's first byte, never inside one.
  if (stem.size() + tail.size() > name_max) {
    std::size_t keep = name_max > tail.size() ? name_max - tail.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  return std::string(stem) + tail;
}

std::expected<std::string, std::string> run_vault_read(std::string_view root, std::string_view path) {
  auto walk = VaultWalk::resolve(root, path);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return read_note(*walk);
}

std::expected<std::string, std::string> read_resolved_note(const VaultTarget& resolved, std::string_view path) {
  auto walk = VaultWalk::revisit(resolved, path);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return read_note(*walk);
}

namespace {

std::expected<std::string, std::string> read_note(VaultWalk& walk) {
  const auto& rest = walk.rest();
  if (rest.empty()) return std::unexpected(read_error(support::os_error_text(EISDIR)));
  if (walk.missing() != 0) return std::unexpected(read_error(support::os_error_text(walk.missing())));
  int dir = walk.folder();
  if (dir < 0) return std::unexpected(read_error(support::last_os_error_text()));
  // Non-blocking so a named pipe or device called like a note cannot hang the
  // main thread; its type is checked on the descriptor before any read. A
  // link put there since the walk looked is not followed.
  UniqueFd fd(::openat(dir, rest.front().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(read_error(support::last_os_error_text()));

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(support::last_os_error_text()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_error(support::os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_error("not a regular file"));

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(support::last_os_error_text()));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!support::is_valid_utf8(text)) return std::unexpected(read_error("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<std::string, std::string> run_vault_write(std::string_view root, std::string_view path,
                                                        std::string_view text) {
  auto walk = VaultWalk::resolve(root, path);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return write_note(*walk, path, text);
}

std::expected<std::string, std::string> write_resolved_note(const VaultTarget& resolved, std::string_view path,
                                                            std::string_view text) {
  auto walk = VaultWalk::revisit(resolved, path, false);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return write_note(*walk, path, text);
}

namespace {

std::expected<std::string, std::string> write_note(VaultWalk& walk, std::string_view path, std::string_view text) {
  // A folder at the target: the temporary file goes beside it, and the
  // rename then fails as it should.
  if (auto up = walk.step_up(path); !up) return std::unexpected(std::move(up.error()));
  // The folder that receives the temporary file, made as needed from the
  // folders the walk opened inside the vault; everything after works
  // relative to it.
  if (auto made = walk.make_folders(path, "Cannot make that folder: "); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto dir = walk.open_folder("Cannot make that folder: ");
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string& name = walk.rest().back();

  long name_max = ::fpathconf(dir->get(), _PC_NAME_MAX);
  const std::string temp =
      temp_file_name(name, unix_nanos_now(), name_max > 0 ? static_cast<std::size_t>(name_max) : kNameMax);
  // Exclusive: never truncate or later delete a file that is not ours.
  UniqueFd fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(write_error(errno));

  auto discard = [&](int err) -> std::expected<std::string, std::string> {
    fd.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(write_error(err));
  };

  // A save keeps the note's permission bits (a private note stays private).
  struct stat old;
  if (::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return discard(errno);
  }
  if (!support::write_all(fd.get(), text)) return discard(errno);
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (fd.close_checked() != 0) return discard(errno);

  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected("Cannot save that file: " + support::os_error_text(err));
  }
  // The rename lasts a crash only once the folder itself is flushed.
  ::fsync(dir->get());
  return sha256_hex(text);
}

}  // namespace

}  // namespace quarn_desktop::vault
