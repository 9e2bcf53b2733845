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

constexpr const char* kCannotOpenTrash = "Cannot open the trash: ";
constexpr const char* kCannotMove = "Cannot move that file: ";
constexpr const char* kCannotWriteManifest = "Cannot write the trash manifest: ";
constexpr const char* kCannotPutBack = "Cannot put that file back: ";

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

// A file or folder by device and inode, to know it again under its name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<FileId> id_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return id_of(st);
}

// True when `name` in `dir` is, as it stands (a link is not followed), `id`.
bool stands_at(int dir, const char* name, const FileId& id) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && id_of(st) == id;
}

// Writes a new file (never an existing one) in `dir` and flushes it to the
// device. Its identity, for removing that file and no other later.
std::expected<FileId, std::string> write_new_file(int dir, const char* name, std::string_view bytes) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(support::last_os_error_text());
  auto id = id_of(fd.get());
  if (!id || !support::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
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
  return *id;
}

// One entry of the trash, held open: whatever is done to its name in the
// trash meanwhile, what is put in or taken out goes to this very folder.
struct TrashEntry {
  std::string name;    // its name in the trash
  UniqueFd folder;     // the entry folder
  UniqueFd item_dir;   // its "item" folder, for an item named manifest.json
  std::string item;    // the item's name
  // The manifest written into it, or read from it: the only file removed
  // with the entry.
  std::optional<FileId> manifest;

  // The folder the item lies in.
  int holder() const { return item_dir ? item_dir.get() : folder.get(); }
};

// Removes the entry's own manifest, then its "item" folder and the entry
// folder while their names still give those very folders. Anything else
// found there stays, a file put at the manifest's name among it, and a
// folder that is not empty: this never removes a whole tree.
void remove_entry(int trash, const TrashEntry& entry) {
  if (entry.manifest && stands_at(entry.folder.get(), kManifestName, *entry.manifest)) {
    ::unlinkat(entry.folder.get(), kManifestName, 0);
  }
  if (entry.item_dir) {
    if (auto id = id_of(entry.item_dir.get()); id && stands_at(entry.folder.get(), kItemFolder, *id)) {
      ::unlinkat(entry.folder.get(), kItemFolder, AT_REMOVEDIR);
    }
  }
  if (auto id = id_of(entry.folder.get()); id && stands_at(trash, entry.name.c_str(), *id)) {
    ::unlinkat(trash, entry.name.c_str(), AT_REMOVEDIR);
  }
}

// Opens the trash folder of the vault the walk stands in, made as needed.
// Each level is entered from the one above and a link on the way followed
// only inside the vault, so a ".quarn" or "trash" planted as a link to a
// folder elsewhere cannot carry notes out of the vault.
std::expected<UniqueFd, std::string> open_trash(const VaultWalk& vault) {
  auto walk = vault.at_base();
  if (!walk) return std::unexpected(kCannotOpenTrash + walk.error());
  if (auto entered = walk->enter_folders({".quarn", "trash"}, kTrashRel, kCannotOpenTrash); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  return walk->open_folder(kCannotOpenTrash);
}

// Why a move into the trash failed: the sentence's lead-in and its cause. A
// restore that moves a note aside says it in words of its own.
struct TrashFailure {
  const char* lead;
  std::string cause;
  std::string message() const { return lead + cause; }
};

// Makes a fresh entry folder in `trash` and opens it. A name that exists (a
// trash in the same millisecond) is never shared, nor one that is no longer
// the folder just made by the time it is opened (swapped for a link): a
// fresh stamp is taken instead.
std::expected<TrashEntry, TrashFailure> make_entry(int trash, const TimeText& now) {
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
  return std::unexpected(TrashFailure{kCannotOpenTrash, support::os_error_text(err)});
}

// Moves the item `from` (a name in `from_dir`; the guard's answer for
// `path`) into a fresh entry of the open trash `trash`. The manifest is
// written first, so an item is never in the trash without one; a failed move
// removes what was made.
std::expected<TrashEntry, TrashFailure> trash_target(int trash, std::string_view path, int from_dir,
                                                     const std::string& from, const TimeText& now) {
  // Built before anything is made, so no entry is left without one.
  const std::string manifest = serialize_trash_manifest({std::string(path), now()});
  auto entry = make_entry(trash, now);
  if (!entry) return std::unexpected(std::move(entry.error()));
  entry->item = last_segment(path);
  auto written = write_new_file(entry->folder.get(), kManifestName, manifest);
  if (!written) {
    remove_entry(trash, *entry);
    return std::unexpected(TrashFailure{kCannotWriteManifest, std::move(written.error())});
  }
  entry->manifest = *written;
  if (entry->item == kManifestName) {
    if (::mkdirat(entry->folder.get(), kItemFolder, 0777) == 0) {
      entry->item_dir.reset(::openat(entry->folder.get(), kItemFolder, kEntryOpen));
    }
    if (!entry->item_dir) {
      int err = errno;
      ::unlinkat(entry->folder.get(), kItemFolder, AT_REMOVEDIR);
      remove_entry(trash, *entry);
      return std::unexpected(TrashFailure{kCannotMove, support::os_error_text(err)});
    }
  }
  if (int moved = move_no_replace(from_dir, from.c_str(), entry->holder(), entry->item.c_str()); moved != 0) {
    remove_entry(trash, *entry);
    return std::unexpected(TrashFailure{kCannotMove, support::os_error_text(moved)});
  }
  return entry;
}

// Puts the item of `entry` back as `target` in `parent`, a folder the guard
// opened inside the vault. No move here replaces what stands at the target
// at the moment of the move: a note there is first moved into the trash, as
// an entry of its own that can be restored in turn; a folder gives way only
// to a folder, and only while it is empty. Whatever takes the place
// meanwhile stays, and the item stays in the trash.
std::expected<void, std::string> put_back(int trash, const TrashEntry& entry, int parent, const std::string& target,
                                          std::string_view path, const TimeText& clock) {
  auto failed = [](int err) { return std::unexpected(kCannotPutBack + support::os_error_text(err)); };
  // A link in the vault can lead into this very entry: the item would go
  // back into the folder that is removed after it, or onto itself.
  auto place = id_of(parent);
  if (!place) return failed(errno);
  if (place == id_of(entry.folder.get()) || (entry.item_dir && place == id_of(entry.item_dir.get()))) {
    return std::unexpected(std::string(kCannotPutBack) + "its place lies in the trash entry it comes from");
  }
  // What the item is as it stands: a link to a folder is no folder.
  struct stat st;
  if (::fstatat(entry.holder(), entry.item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  const bool item_is_folder = S_ISDIR(st.st_mode);

  std::optional<TrashEntry> displaced;
  if (::fstatat(parent, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // Never a folder with the notes in it, nor whatever is swapped in
      // for an empty one by now: removing that fails.
      if (!item_is_folder) return failed(EISDIR);
      if (::unlinkat(parent, target.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed(errno);
    } else {
      auto moved = trash_target(trash, path, parent, target, clock);
      if (!moved) return std::unexpected(kCannotPutBack + moved.error().cause);
      displaced = std::move(*moved);
    }
  }
  if (int err = move_no_replace(entry.holder(), entry.item.c_str(), parent, target.c_str()); err != 0) {
    // The note moved aside goes back, unless its place is taken meanwhile.
    if (displaced && move_no_replace(displaced->holder(), displaced->item.c_str(), parent, target.c_str()) == 0) {
      remove_entry(trash, *displaced);
    }
    return failed(err);
  }
  return {};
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
    return std::unexpected(std::string(kCannotWriteManifest) + "the path is not valid UTF-8");
  }
  // Nothing there (a missing name, or a name below a file) is nothing to
  // trash; anything the walk could not look at was its error already.
  if (walk.missing() != 0) return {};
  // A folder: moved from its parent, under its own name.
  if (auto up = walk.step_up(path); !up) return std::unexpected(std::move(up.error()));
  int parent = walk.folder();
  if (parent < 0) return std::unexpected(kCannotMove + support::last_os_error_text());
  auto trash = open_trash(walk);
  if (!trash) return std::unexpected(trash.error());
  auto trashed = trash_target(trash->get(), path, parent, walk.rest().front(), clock);
  if (!trashed) return std::unexpected(trashed.error().message());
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
    auto opened = at_trash->open_folder(kCannotOpenTrash);
    if (!opened) return std::unexpected(std::move(opened.error()));
    trash = std::move(*opened);
  } else {
    // Something that is no folder stands at the trash's name.
    int dir = at_trash->folder();
    trash.reset(dir < 0 ? -1
                        : ::openat(dir, at_trash->rest().front().c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!trash) return std::unexpected(kCannotOpenTrash + support::last_os_error_text());
  }
  int listing = ::dup(trash.get());
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    int err = errno;
    if (listing >= 0) ::close(listing);
    return std::unexpected(kCannotOpenTrash + support::os_error_text(err));
  }
  auto names = entry_names(dir);
  ::closedir(dir);
  sort_trash_names_desc(names);

  const std::string item_name = last_segment(path);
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
    entry.manifest = id_of(read_st);
    entry.folder.reset(::openat(trash.get(), entry_name.c_str(), kEntryOpen));
    if (!entry.folder || !stands_at(entry.folder.get(), kManifestName, *entry.manifest)) continue;
    if (item_name == kManifestName) {
      entry.item_dir.reset(::openat(entry.folder.get(), kItemFolder, kEntryOpen));
      if (!entry.item_dir) continue;
    }
    entry.name = std::move(entry_name);
    entry.item = item_name;
    // Put back or removed before; a link there that leads nowhere counts as
    // gone too, though a link is moved as a link, never its target.
    struct stat st;
    if (::fstatat(entry.holder(), entry.item.c_str(), &st, 0) != 0) continue;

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
    if (auto put = put_back(trash.get(), entry, parent, walk->rest().back(), path, clock); !put) {
      return std::unexpected(std::move(put.error()));
    }
    remove_entry(trash.get(), entry);
    return true;
  }
  return false;
}

}  // namespace quarn_desktop::vault
