#include "src/vault/trash.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "src/support/files.hpp"
#include "src/support/json_read.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/time_stamps.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

constexpr const char* kManifestName = "manifest.json";
// Holds an item that is itself named manifest.json.
constexpr const char* kItemFolder = "item";
// Entry folders tried before giving up when every fresh stamp is taken.
constexpr int kEntryAttempts = 200;

std::string last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The trash as named from the vault folder, and as messages name it.
constexpr const char* kTrashRel = ".quarn/trash";

// Folders inside the trash are opened without following a link, so a link
// planted at an entry's name (or swapped in for one) leads nowhere.
constexpr int kEntryOpen = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A move that never replaces what is at `to` (in the folder `to_dir`).
int move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without RENAME_NOREPLACE (EINVAL is also a folder moved
  // into itself, which the plain rename then reports the same way).
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

// Writes a new file (never an existing one) in `dir` and flushes it to the device.
std::expected<void, std::string> write_new_file(int dir, const char* name, std::string_view bytes) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(support::last_os_error_text());
  if (!support::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    int err = errno;
    fd.reset();
    ::unlinkat(dir, name, 0);
    return std::unexpected(support::os_error_text(err));
  }
  if (fd.close_checked() != 0) {
    int err = errno;
    ::unlinkat(dir, name, 0);
    return std::unexpected(support::os_error_text(err));
  }
  return {};
}

// One entry of the trash, held open: whatever is done to its name in the
// trash meanwhile, what is put in or taken out goes to this very folder.
struct TrashEntry {
  std::string name;    // its name in the trash
  UniqueFd folder;     // the entry folder
  UniqueFd item_dir;   // its "item" folder, for an item named manifest.json
  std::string item;    // the item's name

  // The folder the item lies in.
  int holder() const { return item_dir ? item_dir.get() : folder.get(); }
};

// Removes what a finished entry should still hold, then the folder itself
// while its name in `trash` is still that folder. Anything else found there
// stays: this never removes a whole tree.
void remove_entry(int trash, const TrashEntry& entry) {
  ::unlinkat(entry.folder.get(), kManifestName, 0);
  if (entry.item_dir) ::unlinkat(entry.folder.get(), kItemFolder, AT_REMOVEDIR);
  struct stat named, held;
  if (::fstatat(trash, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(entry.folder.get(), &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlinkat(trash, entry.name.c_str(), AT_REMOVEDIR);
  }
}

// Opens the trash folder of the vault the walk stands in, made as needed.
// Each level is entered from the one above and a link on the way followed
// only inside the vault, so a ".quarn" or "trash" planted as a link to a
// folder elsewhere cannot carry notes out of the vault.
std::expected<UniqueFd, std::string> open_trash(const VaultWalk& vault) {
  constexpr const char* kLead = "Cannot open the trash: ";
  auto walk = vault.at_base();
  if (!walk) return std::unexpected(kLead + walk.error());
  if (auto entered = walk->enter_folders({".quarn", "trash"}, kTrashRel, kLead); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  return walk->open_folder(kLead);
}

// Makes a fresh entry folder in `trash` and opens it. A name that exists (a
// trash in the same millisecond) is never shared, nor one that is no longer
// the folder just made by the time it is opened (swapped for a link): a
// fresh stamp is taken instead.
std::expected<TrashEntry, std::string> make_entry(int trash, const TimeText& now) {
  std::string tried;
  int err = EEXIST;
  for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
    auto name = trash_entry_name(now());
    if (name == tried) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    tried = name;
    if (::mkdirat(trash, name.c_str(), 0777) != 0) {
      err = errno;
      if (err != EEXIST) break;
      continue;
    }
    TrashEntry entry;
    entry.folder.reset(::openat(trash, name.c_str(), kEntryOpen));
    if (entry.folder) {
      entry.name = std::move(name);
      return entry;
    }
    err = errno;
    if (err != ELOOP && err != ENOTDIR && err != ENOENT) {
      ::unlinkat(trash, name.c_str(), AT_REMOVEDIR);
      break;
    }
  }
  return std::unexpected("Cannot open the trash: " + support::os_error_text(err));
}

// Moves the item `from` (a name in `from_dir`; the guard's answer for
// `path`) into a fresh entry of the open trash `trash`. The manifest is
// written first, so an item is never in the trash without one; a failed move
// removes what was made.
std::expected<TrashEntry, std::string> trash_target(int trash, std::string_view path, int from_dir,
                                                    const std::string& from, const TimeText& now) {
  // Built before anything is made, so no entry is left without one.
  const std::string manifest = serialize_trash_manifest({std::string(path), now()});
  auto entry = make_entry(trash, now);
  if (!entry) return std::unexpected(std::move(entry.error()));
  entry->item = last_segment(path);
  if (auto written = write_new_file(entry->folder.get(), kManifestName, manifest); !written) {
    remove_entry(trash, *entry);
    return std::unexpected("Cannot write the trash manifest: " + written.error());
  }
  if (entry->item == kManifestName) {
    if (::mkdirat(entry->folder.get(), kItemFolder, 0777) == 0) {
      entry->item_dir.reset(::openat(entry->folder.get(), kItemFolder, kEntryOpen));
    }
    if (!entry->item_dir) {
      int err = errno;
      ::unlinkat(entry->folder.get(), kItemFolder, AT_REMOVEDIR);
      remove_entry(trash, *entry);
      return std::unexpected("Cannot move that file: " + support::os_error_text(err));
    }
  }
  if (int moved = move_no_replace(from_dir, from.c_str(), entry->holder(), entry->item.c_str()); moved != 0) {
    remove_entry(trash, *entry);
    return std::unexpected("Cannot move that file: " + support::os_error_text(moved));
  }
  return entry;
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

// vault_trash from where the guard's walk stands. The item is taken from
// the folder the walk opened inside the vault, never through a path text.
std::expected<void, std::string> trash_walked(VaultWalk& walk, std::string_view path, const TimeText& now) {
  const TimeText clock = now ? now : TimeText(now_iso_utc);
  // The manifest's JSON cannot hold such a path: fail before the trash
  // folder or an entry is made, never half-way.
  if (!support::is_valid_utf8(path)) {
    return std::unexpected(std::string("Cannot write the trash manifest: the path is not valid UTF-8"));
  }
  // Nothing there (a missing name, or a name below a file) is nothing to
  // trash; anything the walk could not look at was its error already.
  if (walk.missing() != 0) return {};
  // A folder: moved from its parent, under its own name.
  if (auto up = walk.step_up(path); !up) return std::unexpected(std::move(up.error()));
  int parent = walk.folder();
  if (parent < 0) return std::unexpected("Cannot move that file: " + support::last_os_error_text());
  auto trash = open_trash(walk);
  if (!trash) return std::unexpected(trash.error());
  auto trashed = trash_target(trash->get(), path, parent, walk.rest().front(), clock);
  if (!trashed) return std::unexpected(trashed.error());
  return {};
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
  // Other members are passed over whatever number they hold.
  auto value = support::parse_json_strict(text, support::kDefaultJsonDepthLimit, support::RepeatedKeys::Reject,
                                          support::LargeNumbers::Keep);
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
  auto walk = VaultWalk::resolve(root, path);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return trash_walked(*walk, path, now);
}

std::expected<void, std::string> trash_resolved(const VaultTarget& resolved, std::string_view path,
                                                const TimeText& now) {
  auto walk = VaultWalk::revisit(resolved, path, false);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return trash_walked(*walk, path, now);
}

std::expected<bool, std::string> run_vault_restore(std::string_view root, std::string_view path,
                                                   const TimeText& now) {
  const TimeText clock = now ? now : TimeText(now_iso_utc);
  // The trash as the guard finds it: a link on the way is followed only
  // inside the vault. Whatever else keeps it from being looked at (no such
  // folder, no vault) leaves nothing to restore.
  auto at_trash = VaultWalk::resolve(root, kTrashRel);
  if (!at_trash) {
    if (at_trash.error() == outside_folder_message(kTrashRel)) return std::unexpected(std::move(at_trash.error()));
    return false;
  }
  if (at_trash->missing() != 0) return false;
  UniqueFd trash;
  if (at_trash->rest().empty()) {
    auto opened = at_trash->open_folder("Cannot open the trash: ");
    if (!opened) return std::unexpected(std::move(opened.error()));
    trash = std::move(*opened);
  } else {
    // Something that is no folder stands at the trash's name.
    int dir = at_trash->folder();
    trash.reset(dir < 0 ? -1
                        : ::openat(dir, at_trash->rest().front().c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!trash) return std::unexpected("Cannot open the trash: " + support::last_os_error_text());
  }
  int listing = ::dup(trash.get());
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    int err = errno;
    if (listing >= 0) ::close(listing);
    return std::unexpected("Cannot open the trash: " + support::os_error_text(err));
  }
  auto names = entry_names(dir);
  ::closedir(dir);
  sort_trash_names_desc(names);

  const std::string item_name = last_segment(path);
  struct stat st;
  for (auto& entry_name : names) {
    // Everything in an entry is reached from the trash folder opened above,
    // through no link: an entry whose folder, manifest or "item" folder is a
    // link is passed over, as one whose folder was a link at the listing is.
    struct stat read_st;
    UniqueFd manifest_fd(
        open_beneath(trash.get(), entry_name + "/" + kManifestName, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!manifest_fd) continue;
    auto text = support::read_open_file(manifest_fd.get(), &read_st);
    if (!text) continue;
    auto manifest = parse_trash_manifest(*text);
    if (!manifest || manifest->path != path) continue;
    // The manifest read must be the one in the folder opened now, not one of
    // another entry swapped in under this name meanwhile.
    TrashEntry entry;
    entry.folder.reset(::openat(trash.get(), entry_name.c_str(), kEntryOpen));
    if (!entry.folder || ::fstatat(entry.folder.get(), kManifestName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != read_st.st_dev || st.st_ino != read_st.st_ino) {
      continue;
    }
    if (item_name == kManifestName) {
      entry.item_dir.reset(::openat(entry.folder.get(), kItemFolder, kEntryOpen));
      if (!entry.item_dir) continue;
    }
    entry.name = std::move(entry_name);
    entry.item = item_name;
    // The item's own name is looked up as it stands (a link there is moved
    // as a link, never its target).
    if (::fstatat(entry.holder(), entry.item.c_str(), &st, 0) != 0) continue;  // put back or removed before

    // This entry is the one; whatever happens next, no older one is tried.
    auto walk = at_trash->resolve_below(path);
    if (!walk) return std::unexpected(std::move(walk.error()));
    if (auto up = walk->step_up(path); !up) return std::unexpected(std::move(up.error()));
    if (auto made = walk->make_folders(path, "Cannot make that folder: "); !made) {
      return std::unexpected(std::move(made.error()));
    }
    int parent = walk->folder();
    if (parent < 0) return std::unexpected("Cannot make that folder: " + support::last_os_error_text());
    // From here on the folder the walk opened is used, never the path again.
    const std::string target_name = walk->rest().back();

    // A note that stands at the path now goes to the trash first, as an entry
    // of its own that can be restored in turn. A folder is not swept away with
    // every note in it: the plain rename replaces it only when it is empty
    // and the item a folder, and fails otherwise.
    std::optional<TrashEntry> displaced;
    bool folder_in_the_way = false;
    if (::fstatat(parent, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      folder_in_the_way = S_ISDIR(st.st_mode);
      if (!folder_in_the_way) {
        auto moved = trash_target(trash.get(), path, parent, target_name, clock);
        if (!moved) return std::unexpected(moved.error());
        displaced = std::move(*moved);
      }
    }
    int err = 0;
    if (folder_in_the_way) {
      if (::renameat(entry.holder(), entry.item.c_str(), parent, target_name.c_str()) != 0) err = errno;
    } else {
      err = move_no_replace(entry.holder(), entry.item.c_str(), parent, target_name.c_str());
    }
    if (err != 0) {
      if (displaced && move_no_replace(displaced->holder(), displaced->item.c_str(), parent,
                                       target_name.c_str()) == 0) {
        remove_entry(trash.get(), *displaced);
      }
      return std::unexpected("Cannot put that file back: " + support::os_error_text(err));
    }
    remove_entry(trash.get(), entry);
    return true;
  }
  return false;
}

}  // namespace quarn_desktop::vault
