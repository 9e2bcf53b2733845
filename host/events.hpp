#pragma once
// Event names and the safe carriage of JSON into page scripts.
#include <string>
#include <string_view>

namespace quarn_desktop::host {

// Letters and digits of any script, "-", "/", ":" and "_"; the empty name
// passes. Text that is not UTF-8 fails.
bool is_valid_event_name(std::string_view name);

// A JavaScript string literal (double quotes) whose value is `text`. Pure
// ASCII: every non-ASCII character (U+2028/U+2029 included) and "<", ">" and
// "&" are escaped, so the literal is safe inside any script source.
std::string script_string_literal(std::string_view text);

}  // namespace quarn_desktop::host
