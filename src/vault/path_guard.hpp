#pragma once
// The vault's path guard: turns the page's folder text `root` and a relative,
// "/"-separated `path` into an absolute path that lies inside the folder.
//
// Stable API (used by reading/writing notes, trash and restore):
//   resolve_vault_path(root, path)   -> target path, or one of four messages:
//     "Refusing an unsafe path: {path}"            (the text itself is unsafe)
//     "Cannot open that folder: {os error}"        (root does not resolve)
//     "Cannot resolve that path: {os error}"       (the existing part does not resolve)
//     "Refusing a path outside the folder: {path}" (it would end up outside)
//   resolve_vault_target(root, path) -> the same, plus the canonical folder, for
//     callers that re-check what they opened (lies_inside / fd_lies_inside).
//   open_folder_inside(base, folder, path) -> creates the missing folders of
//     `folder` one level at a time and opens it, never leaving `base`.
//
// The guard examines only; the folder can change between the check and the
// caller's use, which is why callers that open something check it again.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {

struct VaultTarget {
  std::filesystem::path base;    // canonical vault folder
  std::filesystem::path target;  // canonical existing part + the missing names
};

std::expected<VaultTarget, std::string> resolve_vault_target(std::string_view root, std::string_view path);
std::expected<std::filesystem::path, std::string> resolve_vault_path(std::string_view root, std::string_view path);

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

// Makes `folder` (a path the guard gave, inside `base`) exist and opens it as a
// directory. Each level is created and opened relative to the level above and
// checked to lie inside `base`, so a folder swapped for a link after the guard
// ran cannot make us create or write anything outside. Errors:
// "Cannot make that folder: {os error}" (`failure_lead` replaces the lead-in),
// or outside_folder_message(path).
std::expected<UniqueFd, std::string> open_folder_inside(const std::filesystem::path& base,
                                                        const std::filesystem::path& folder,
                                                        std::string_view path,
                                                        std::string_view failure_lead = "Cannot make that folder: ");

}  // namespace quarn_desktop::vault
