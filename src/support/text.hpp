#pragma once
// Small text helpers shared by the subsystems.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_desktop::support {

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// The first `count` characters (Unicode scalar values) of UTF-8 `text`; the
// whole text when it is shorter. Never splits a character.
std::string take_chars(std::string_view text, std::size_t count);

// Number of characters (Unicode scalar values) in UTF-8 `text`.
std::size_t count_chars(std::string_view text);

// Full Unicode lower-case mapping (final sigma included), via ICU.
std::string to_lower_full(std::string_view text);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by one U+FFFD
// (file names on Linux are bytes, not necessarily UTF-8).
std::string to_utf8_lossy(std::string_view bytes);

// ASCII case-insensitive equality; other bytes compare exactly.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

}  // namespace quarn_desktop::support
