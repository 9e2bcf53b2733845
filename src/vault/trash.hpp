#pragma once
// The vault's trash: `<root>/.quarn/trash/<stamp>/` holds one trashed item
// under its own name and `manifest.json` naming the path it came from. An
// item whose own name is "manifest.json" is kept in the entry's "item"
// folder instead, so neither file can overwrite the other.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/vault/path_guard.hpp"

namespace quarn_desktop::vault {

struct TrashManifest {
  std::string path;        // as the page sent it
  std::string trashed_at;  // "trashedAt": vault time text
};

// Two-space pretty JSON, fields in order, one line feed at the end.
std::string serialize_trash_manifest(const TrashManifest& manifest);
// Strict: one object with string `path` and `trashedAt` (other keys skipped,
// no key twice), or an array of exactly those two strings.
std::optional<TrashManifest> parse_trash_manifest(std::string_view text);

// The entry folder's name for a time text: colons and points become hyphens.
std::string trash_entry_name(std::string_view time_text);
// Descending byte order, stable: newest stamp first.
void sort_trash_names_desc(std::vector<std::string>& names);

// The current vault time text; tests pass a clock of their own.
using TimeText = std::function<std::string()>;

// vault_trash: moves the item at `path` into a new entry of the trash. A
// target that is not there is success with nothing done; one that cannot be
// looked at is an error.
std::expected<void, std::string> run_vault_trash(std::string_view root, std::string_view path,
                                                 const TimeText& now = {});

// The half of vault_trash after the guard has run, for a target the guard
// gave earlier; it walks to the folder it moves the item out of again.
std::expected<void, std::string> trash_resolved(const VaultTarget& resolved, std::string_view path,
                                                const TimeText& now = {});

// vault_restore: puts the newest trashed copy of exactly `path` back. True
// when an item was put back, false when no entry qualified. A note standing
// at the path now is first trashed as an entry of its own, so nothing is
// lost; a folder there is left alone (a folder item takes the place of an
// empty one only). No move replaces what stands at the path at that moment,
// and an item is never put back into its own entry.
std::expected<bool, std::string> run_vault_restore(std::string_view root, std::string_view path,
                                                   const TimeText& now = {});

}  // namespace quarn_desktop::vault
