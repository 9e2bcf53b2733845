#pragma once
// The vault's path guard: turns the page's folder text `root` and a relative,
// "/"-separated `path` into a place that lies inside the folder.
//
// Stable API (used by reading/writing notes, trash and restore):
//   resolve_vault_path(root, path)   -> target path, or one of four messages:
//     "Refusing an unsafe path: {path}"            (the text itself is unsafe)
//     "Cannot open that folder: {os error}"        (root does not resolve)
//     "Cannot resolve that path: {os error}"       (the existing part does not resolve)
//     "Refusing a path outside the folder: {path}" (it would end up outside)
//   resolve_vault_target(root, path) -> the same, plus the canonical folder and
//     the names below it, for callers that find the place again later
//     (VaultWalk::revisit).
//   VaultWalk: the guard's walk itself, kept open for the command that acts.
//   open_folder_inside(base, folder, path) -> creates the missing folders of
//     `folder` one level at a time and opens it, never leaving `base`.
//
// Only `root` is resolved as a path text, once. Below it the guard opens one
// name at a time from the folder's descriptor and follows links itself, so
// depth and the system's limit on a path's length play no part, and a place
// is inside the folder because the walk reached it from there. A missing name
// is one the system reports as not found; any other failure is an error.
//
// The guard examines only; the folder can change between the check and the
// caller's use, which is why the commands act from the folders the walk
// opened, or walk again (VaultWalk::revisit).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {

struct VaultTarget {
  std::filesystem::path base;    // canonical vault folder
  std::filesystem::path target;  // base + names (as text; it may pass the system's limit on a path)
  // Below base: the existing part, every link on it resolved, then the
  // names that were missing.
  std::vector<std::string> names;
  dev_t base_device = 0;  // the vault folder the guard found
  ino_t base_inode = 0;
};

std::expected<VaultTarget, std::string> resolve_vault_target(std::string_view root, std::string_view path);
std::expected<std::filesystem::path, std::string> resolve_vault_path(std::string_view root, std::string_view path);

// The guard's walk, held open: it stands in a folder inside the vault and
// knows the names below that folder that the target still needs.
class VaultWalk {
 public:
  // The guard: checks `path`, opens `root` and walks `path` below it.
  // Errors: the guard's four messages.
  static std::expected<VaultWalk, std::string> resolve(std::string_view root, std::string_view path);
  // A guard's earlier result walked again from its vault folder, which must
  // still be the folder the guard found; a link met on the way now (a folder
  // swapped since) is followed only as long as it stays inside. With
  // `follow_last` false a link now at the target's own name is left as it
  // is, as a name in its folder (a save replaces it). `path` is the page's
  // text, for messages.
  static std::expected<VaultWalk, std::string> revisit(const VaultTarget& target, std::string_view path,
                                                       bool follow_last = true);

  VaultWalk(VaultWalk&&) = default;
  VaultWalk& operator=(VaultWalk&&) = default;

  VaultTarget target() const;

  // The folder the walk stands in (a path-only descriptor, enough for the
  // *at calls), opened again by names when needed; -1 with errno set.
  int folder();
  // The names below folder() that the target needs: none when the target is
  // that folder itself; one when it is a name in it (there or not); more when
  // rest()[0] is missing, or is no folder while names follow it.
  const std::vector<std::string>& rest() const { return rest_; }
  // Why rest() cannot be opened as it stands: 0 when it is one name that
  // was there (or is not known to be missing), ENOENT when rest()[0] is
  // missing, ENOTDIR when names follow something that is no folder.
  int missing() const { return missing_; }

  // For a target that is a folder (rest() empty): stands in its parent, the
  // folder's name as rest(). The vault folder itself has no parent inside
  // it: outside_folder_message(path).
  std::expected<void, std::string> step_up(std::string_view path);
  // Makes the missing folders of rest() but its last name, one level at a
  // time; a link met on the way is followed only inside the vault, and
  // nothing is made outside it. Afterwards rest() is the last name alone.
  // Errors: `lead` + os error ("File exists" for a file in the way), or
  // outside_folder_message(path).
  std::expected<void, std::string> make_folders(std::string_view path, std::string_view lead);
  // Enters `names` (plain names) below where the walk stands, making those
  // that are missing, as make_folders does.
  std::expected<void, std::string> enter_folders(const std::vector<std::string>& names, std::string_view path,
                                                 std::string_view lead);
  // The folder the walk stands in, opened for reading (for listing it or
  // flushing it). Error: `lead` + os error.
  std::expected<UniqueFd, std::string> open_folder(std::string_view lead);
  // A fresh walk that stands in the same vault folder.
  std::expected<VaultWalk, std::string> at_base() const;
  // The guard for `path` from this walk's vault folder, as resolve() gives
  // it, without looking the folder's text up again. Errors: the guard's
  // messages.
  std::expected<VaultWalk, std::string> resolve_below(std::string_view path) const;

 private:
  VaultWalk() = default;
  friend std::expected<UniqueFd, std::string> open_folder_inside(const std::filesystem::path&,
                                                                 const std::filesystem::path&, std::string_view,
                                                                 std::string_view);
  // Takes `fd` (the vault folder, path-only) over; `text` is its canonical
  // path, asked of the system when empty. Error: an OS error text.
  static std::expected<VaultWalk, std::string> open_base(int fd, std::string text = {});
  void stand_at_base();
  bool inside() const;
  std::expected<void, std::string> walk(const std::vector<std::string>& names, std::string_view path,
                                        bool follow_last = true);
  int descend(const std::vector<std::string>& names, bool create, bool follow_last = true);
  void climb();
  void reopen(int root, std::size_t root_depth);
  void settle();

  // A folder as the walk found it, to know it again when a ".." comes back
  // to it from below.
  struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
  };

  UniqueFd base_;                   // the vault folder (path-only)
  std::string base_text_;           // its canonical path
  std::vector<std::string> base_names_;  // the same, by names from "/"
  std::size_t base_depth_ = 0;      // how many names it has
  bool base_is_folder_ = true;      // a root naming a file is taken as base too
  dev_t base_device_ = 0;
  ino_t base_inode_ = 0;
  std::vector<std::string> pos_;    // the folder the walk stands in, by names from "/"
  UniqueFd cur_;                    // that folder; closed: opened again by names
  // For each name of pos_, the folder the walk found there; not known for
  // those passed in one lookup until the walk steps down from them.
  std::vector<FolderId> ids_;
  UniqueFd top_;                    // "/", for places outside the vault that links pass through
  bool from_top_ = false;           // cur_ was reached from "/", not from base_
  bool looked_up_ = false;          // a folder was opened again by a lookup of its whole path
  int links_ = 0;                   // links followed, bounded as the system bounds them
  std::vector<std::string> rest_;
  int missing_ = 0;
};

// True when `path` passes the guard's text checks (what "Refusing an unsafe
// path" refuses), so a listing never offers a path the guard would refuse.
bool is_safe_vault_path(std::string_view path);

// "Refusing a path outside the folder: {path}".
std::string outside_folder_message(std::string_view path);

// True when `candidate` equals `base` or lies below it, compared name by name.
// Both must be canonical (absolute, no ".", "..", doubled or trailing "/").
bool lies_inside(const std::filesystem::path& base, const std::filesystem::path& candidate);

// The path the kernel holds for an open descriptor; an OS error text on failure.
std::expected<std::filesystem::path, std::string> real_path_of_fd(int fd);

// True when what `fd` refers to lies inside `base` right now.
bool fd_lies_inside(int fd, const std::filesystem::path& base);

// "Cannot make that folder: {error}" for a failed folder creation.
std::expected<void, std::string> make_folder_error(const std::expected<void, std::string>& outcome);
// "Cannot put that file back: {error}" for a failed rename.
std::expected<void, std::string> put_back_error(const std::expected<void, std::string>& outcome);

// Makes `folder` (below the canonical folder `base`) exist and opens it as a
// directory, for reading. Each level is made and entered from the level
// above, a link on the way followed only inside `base`, so a folder swapped
// for a link cannot make us create or write anything outside. Errors:
// "Cannot make that folder: {os error}" (`failure_lead` replaces the lead-in),
// or outside_folder_message(path).
std::expected<UniqueFd, std::string> open_folder_inside(const std::filesystem::path& base,
                                                        const std::filesystem::path& folder,
                                                        std::string_view path,
                                                        std::string_view failure_lead = "Cannot make that folder: ");

}  // namespace quarn_desktop::vault
