#pragma once
// Unicode helpers the runner's texts need beyond the support library: the
// White_Space property.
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

}  // namespace quarn_desktop::agent
