/*
 * Parses a semantic version string into SemVer by moving one cursor, `pos`, through the text. It
 * reads three dot-separated numbers, then an optional "-" pre-release part, then an optional "+"
 * build part, and last checks that nothing is left over. The helpers advance the shared cursor in
 * place and return a message naming the part being read, and parse_semver stops at the first
 * failure. Text the parts do not consume, such as "1.2.3-a_b", ends in an unexpected-character
 * error.
 */
#include "context/semver.hpp"

#include <cctype>

namespace quarn_desktop::context {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || std::isalpha(static_cast<unsigned char>(c)) || c == '-'; }

// Reads one numeric part at `pos`; no leading zeros, no overflow.
std::expected<std::uint64_t, std::string> read_number(std::string_view text, std::size_t& pos,
                                                      std::string_view what) {
  if (pos >= text.size()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
  if (!is_digit(text[pos]))
    return std::unexpected("unexpected character '" + std::string(1, text[pos]) + "' while parsing " + std::string(what));
  // A lone "0" is allowed, but "02" is not, so "1.02.3" fails while reading the minor version.
  if (text[pos] == '0' && pos + 1 < text.size() && is_digit(text[pos + 1]))
    return std::unexpected("invalid leading zero in " + std::string(what));
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Fails before value * 10 + digit could pass UINT64_MAX: after 1844674407370955161, a final 5
    // is accepted (giving UINT64_MAX) but a 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("value of " + std::string(what) + " exceeds u64");
    value = value * 10 + digit;
    ++pos;
  }
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers take no leading zero.
std::expected<std::string, std::string> read_identifiers(std::string_view text, std::size_t& pos,
                                                         std::string_view what, bool numeric_rule) {
  // The result is the whole span from `start` with its dots, so "alpha.1" comes back as one
  // string.
  const std::size_t start = pos;
  for (;;) {
    const std::size_t seg = pos;
    bool all_digits = true;
    while (pos < text.size() && is_ident_char(text[pos])) {
      all_digits = all_digits && is_digit(text[pos]);
      ++pos;
    }
    // An empty segment fails, so a bare "-", "a..b" or a trailing "a." is an error.
    if (pos == seg) return std::unexpected("empty identifier segment in " + std::string(what));
    // Only all-digit segments are checked: with the rule on, "01" fails but "0" and "0a" pass.
    // Build metadata passes false and keeps "01".
    if (numeric_rule && all_digits && pos - seg > 1 && text[seg] == '0')
      return std::unexpected("invalid leading zero in " + std::string(what));
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return std::string(text.substr(start, pos - start));
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer v;
  std::size_t pos = 0;
  // parts[i] names the number read into slots[i], and parts[i - 1] names the number before a
  // missing dot.
  const std::string_view parts[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    // A dot must separate the numbers, so "1.2" ends with an end-of-input error for the patch
    // number.
    if (i > 0) {
      if (pos >= text.size())
        return std::unexpected("unexpected end of input while parsing " + std::string(parts[i]));
      if (text[pos] != '.')
        return std::unexpected("unexpected character '" + std::string(1, text[pos]) + "' after " + std::string(parts[i - 1]));
      ++pos;
    }
    auto n = read_number(text, pos, parts[i]);
    if (!n) return std::unexpected(n.error());
    *slots[i] = *n;
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, "pre-release identifier", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = read_identifiers(text, pos, "build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (pos < text.size())
    return std::unexpected("unexpected character '" + std::string(1, text[pos]) + "' at the end of the version");
  return v;
}

}  // namespace quarn_desktop::context
