#pragma once
// JSON text from the page's side of the channel, read as the JSON library's
// plain parse reads it but in time linear in the text, however deep it nests
// and however many keys its objects hold: that parse finds each key of an
// ordered object by a linear search and copies an object's members whenever
// it grows.
#include <cstddef>
#include <optional>
#include <string_view>

#include "host/types.hpp"

namespace quarn_desktop::host {

// One JSON value: a leading byte-order mark is skipped, a NUL byte ends the
// text, and a repeated key keeps its later value in the first one's place.
// None when the text is not JSON or nests deeper than `depth_limit`.
std::optional<Json> read_page_json(std::string_view text, std::size_t depth_limit);

// The arguments of a `plugin:` command: an object, or an empty object for any
// other value and for a text that is not JSON. Nesting is bounded as in a
// command's arguments: the commands copy and write out what they read, one
// stack frame per level.
Json read_plugin_args(std::string_view text);

}  // namespace quarn_desktop::host
