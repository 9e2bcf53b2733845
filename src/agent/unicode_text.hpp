#pragma once
// Unicode helpers the runner's texts need beyond the support library: the
// White_Space property and lossy UTF-8 decoding.
#include <string>
#include <string_view>

namespace quarn_desktop::agent {

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// `text` without White_Space characters at both ends (valid UTF-8 expected;
// stray bytes count as non-space).
std::string_view trim_white_space(std::string_view text);
// The first maximal run of characters that are not White_Space.
std::string_view first_word(std::string_view text);
// `bytes` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarn_desktop::agent
