#include "src/vault/trash.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "src/support/files.hpp"
#include "src/support/json_read.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/regular_file.hpp"
#include "src/vault/time_stamps.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "manifest.json";
// Holds an item that is itself named manifest.json.
constexpr const char* kItemFolder = "item";
// Entry folders tried before giving up when every fresh stamp is taken.
constexpr int kEntryAttempts = 200;

std::string last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

fs::path trash_folder(std::string_view root) { return fs::path(std::string(root)) / ".quarn" / "trash"; }

// Where an entry keeps its item.
fs::path item_place(const fs::path& entry, const std::string& name) {
  if (name == kManifestName) return entry / kItemFolder / name;
  return entry / name;
}

// A move that never replaces what is at `to`.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without RENAME_NOREPLACE (EINVAL is also a folder moved
  // into itself, which the plain rename then reports the same way).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Writes a new file (never an existing one) and flushes it to the device.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(support::last_os_error_text());
  if (!support::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(support::os_error_text(err));
  }
  if (fd.close_checked() != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(support::os_error_text(err));
  }
  return {};
}

// Removes what a finished entry should still hold, then the folder itself.
// Anything else found there stays: this never removes a whole tree.
void remove_entry(const fs::path& entry, bool item_folder) {
  ::unlink((entry / kManifestName).c_str());
  if (item_folder) ::rmdir((entry / kItemFolder).c_str());
  ::rmdir(entry.c_str());
}

struct TrashedItem {
  fs::path entry;
  fs::path item;
  bool item_folder = false;
};

// Moves the item at `target` (the guard's answer for `path`) into a fresh
// entry. The manifest is written first, so an item is never in the trash
// without one; a failed move removes what was made.
std::expected<TrashedItem, std::string> trash_target(std::string_view root, std::string_view path,
                                                     const fs::path& target, const TimeText& now) {
  auto trash = trash_folder(root);
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return std::unexpected("Cannot open the trash: " + support::os_error_text(ec.value()));

  // Each entry folder is made exclusively: a name that exists (a trash in the
  // same millisecond) is never shared; a fresh stamp is taken instead.
  fs::path entry;
  std::string tried;
  int err = EEXIST;
  for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
    auto name = trash_entry_name(now());
    if (name == tried) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    tried = name;
    if (::mkdir((trash / name).c_str(), 0777) == 0) {
      entry = trash / name;
      break;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (entry.empty()) return std::unexpected("Cannot open the trash: " + support::os_error_text(err));

  auto name = last_segment(path);
  TrashedItem trashed{entry, item_place(entry, name), name == kManifestName};
  auto manifest = serialize_trash_manifest({std::string(path), now()});
  if (auto written = write_new_file(entry / kManifestName, manifest); !written) {
    remove_entry(entry, false);
    return std::unexpected("Cannot write the trash manifest: " + written.error());
  }
  if (trashed.item_folder && ::mkdir((entry / kItemFolder).c_str(), 0777) != 0) {
    int mk = errno;
    remove_entry(entry, false);
    return std::unexpected("Cannot move that file: " + support::os_error_text(mk));
  }
  if (int moved = move_no_replace(target, trashed.item); moved != 0) {
    remove_entry(entry, trashed.item_folder);
    return std::unexpected("Cannot move that file: " + support::os_error_text(moved));
  }
  return trashed;
}

std::vector<std::string> entry_names(DIR* dir) {
  std::vector<std::string> names;
  int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Links to folders never count, whatever their manifest says.
    if (!folder) continue;
    // A name that is not UTF-8 becomes text that names no folder, so its
    // manifest is not found and the entry is passed over.
    names.push_back(support::to_utf8_lossy(raw));
  }
  return names;
}

}  // namespace

std::string serialize_trash_manifest(const TrashManifest& manifest) {
  support::Json j;
  j["path"] = manifest.path;
  j["trashedAt"] = manifest.trashed_at;
  return j.dump(2) + "\n";
}

std::optional<TrashManifest> parse_trash_manifest(std::string_view text) {
  static constexpr std::string_view kFields[] = {"path", "trashedAt"};
  auto value = support::parse_json_strict(text);
  if (!value) return std::nullopt;
  auto reader = support::RecordReader::open(*value, "TrashManifest", kFields);
  if (!reader) return std::nullopt;
  auto path = reader->required(0);
  auto at = reader->required(1);
  if (!path || !at) return std::nullopt;
  auto path_text = support::read_string(**path);
  auto at_text = support::read_string(**at);
  if (!path_text || !at_text) return std::nullopt;
  return TrashManifest{std::move(*path_text), std::move(*at_text)};
}

std::string trash_entry_name(std::string_view time_text) {
  std::string name(time_text);
  std::replace(name.begin(), name.end(), ':', '-');
  std::replace(name.begin(), name.end(), '.', '-');
  return name;
}

void sort_trash_names_desc(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a > b; });
}

std::expected<void, std::string> run_vault_trash(std::string_view root, std::string_view path, const TimeText& now) {
  const TimeText clock = now ? now : TimeText(now_iso_utc);
  auto target = resolve_vault_path(root, path);
  if (!target) return std::unexpected(target.error());
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) return {};  // nothing there to trash
  auto trashed = trash_target(root, path, *target, clock);
  if (!trashed) return std::unexpected(trashed.error());
  return {};
}

std::expected<bool, std::string> run_vault_restore(std::string_view root, std::string_view path,
                                                   const TimeText& now) {
  const TimeText clock = now ? now : TimeText(now_iso_utc);
  auto trash = trash_folder(root);
  struct stat st;
  if (::stat(trash.c_str(), &st) != 0) return false;
  DIR* dir = ::opendir(trash.c_str());
  if (dir == nullptr) return std::unexpected("Cannot open the trash: " + support::last_os_error_text());
  auto names = entry_names(dir);
  ::closedir(dir);
  sort_trash_names_desc(names);

  auto name = last_segment(path);
  for (const auto& entry_name : names) {
    fs::path entry = trash / entry_name;
    auto text = read_regular_file(entry / kManifestName);
    if (!text) continue;
    auto manifest = parse_trash_manifest(*text);
    if (!manifest || manifest->path != path) continue;
    fs::path item = item_place(entry, name);
    if (::stat(item.c_str(), &st) != 0) continue;  // put back or removed before

    // This entry is the one; whatever happens next, no older one is tried.
    auto resolved = resolve_vault_target(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path& target = resolved->target;
    auto parent = open_folder_inside(resolved->base, target.parent_path(), path);
    if (!parent) return std::unexpected(parent.error());

    // A note that stands at the path now goes to the trash first, as an entry
    // of its own that can be restored in turn.
    std::optional<TrashedItem> displaced;
    if (::lstat(target.c_str(), &st) == 0) {
      auto moved = trash_target(root, path, target, clock);
      if (!moved) return std::unexpected(moved.error());
      displaced = std::move(*moved);
    }
    if (int err = move_no_replace(item, target); err != 0) {
      if (displaced && move_no_replace(displaced->item, target) == 0) {
        remove_entry(displaced->entry, displaced->item_folder);
      }
      return std::unexpected("Cannot put that file back: " + support::os_error_text(err));
    }
    remove_entry(entry, name == kManifestName);
    return true;
  }
  return false;
}

}  // namespace quarn_desktop::vault
