/*
 * Decodes UTF-8 one character at a time, accepting only well-formed sequences, and uses Unicode's
 * White_Space set to trim text and to find its first word. Both scans treat an ill-formed byte as
 * a one-byte non-space character, so stray bytes stay in the results instead of ending the scan.
 */
#include "src/agent/unicode_text.hpp"

namespace quarn_desktop::agent {
namespace {

// Decodes the well-formed character at `i`; 0 bytes when ill-formed there.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After E0 the second byte must be at least A0, which rules out overlong three-byte forms.
    if (c == 0xE0) lo = 0xA0;
    // After ED the second byte stops at 9F, which keeps out the surrogates U+D800 to U+DFFF.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    // After F4 the second byte stops at 8F, which caps values at U+10FFFF, while F0 with a low
    // bound of 90 rules out overlong four-byte forms.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed here, not read past the end.
  if (i + len > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  char32_t v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Example: E2 80 A8 gives 0x2, then 0x80, then 0x2028, which is White_Space.
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (b(k) & 0x3F);
  out = v;
  return len;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, i, c);
    bool space = len > 0 && is_white_space(c);
    // An ill-formed byte moves the scan on by one and counts as non-space.
    if (len == 0) len = 1;
    if (!space) {
      if (!seen) start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  // Empty or all-space text gives an empty view.
  return seen ? text.substr(start, end - start) : std::string_view();
}

std::string_view first_word(std::string_view text) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, i, c);
    bool space = len > 0 && is_white_space(c);
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) return text.substr(start, i - start);
    if (!space && start == std::string_view::npos) start = i;
    i += len;
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace quarn_desktop::agent
