#pragma once
// Reading and saving one note of a vault.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "src/vault/path_guard.hpp"

namespace quarn_desktop::vault {

// The note's whole content as UTF-8 text. Errors: the path guard's messages,
// or "Cannot read that file: {}" (also for anything that is not a regular
// file, and for content that is not UTF-8).
std::expected<std::string, std::string> run_vault_read(std::string_view root, std::string_view path);

// Saves `text` through a temporary file beside the note, flushed and renamed
// over it, so the note holds either its old or its new text. Answers the
// SHA-256 of `text` as 64 lower-case hex digits. Errors: the guard's messages,
// "Cannot make that folder: {}", "Cannot write that file: {}",
// "Cannot save that file: {}".
std::expected<std::string, std::string> run_vault_write(std::string_view root, std::string_view path,
                                                        std::string_view text);

// The halves of the two commands after the guard has run, for a target the
// guard gave earlier; they walk to it again from the vault folder (`path`
// is the page's text, for messages).
std::expected<std::string, std::string> read_resolved_note(const VaultTarget& resolved, std::string_view path);
std::expected<std::string, std::string> write_resolved_note(const VaultTarget& resolved, std::string_view path,
                                                            std::string_view text);

// The longest name most file systems take, when a folder does not say.
constexpr std::size_t kNameMax = 255;

// The temporary file's name for a note called `name`: its stem (the name up
// to its last ".", a leading "." alone not counting) + ".quarn-{nanos}.tmp".
// When that would pass `name_max` bytes (the folder's limit on a name), the
// stem is cut short, on a UTF-8 character boundary.
std::string temp_file_name(std::string_view name, std::uint64_t unix_nanos, std::size_t name_max = kNameMax);

}  // namespace quarn_desktop::vault
