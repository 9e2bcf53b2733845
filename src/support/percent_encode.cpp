/*
 * Percent-encodes and decodes bytes for URL components. Each encode set is a 128-entry table of
 * ASCII bytes to escape, built at compile time by adding characters to a smaller set, so each
 * table holds every byte of the one it extends. Bytes at or above 0x80 are escaped in every set
 * without a table lookup. percent_encode_append scans the input, copies unescaped runs with one
 * append and writes each escaped byte as '%' and two upper-case hex digits. percent_decode turns
 * each well-formed %XX back into its byte and keeps every other byte.
 */
#include "src/support/percent_encode.hpp"

#include <array>

namespace quarn_desktop::support {
namespace {

using Table = std::array<bool, 128>;

// Returns a copy of t with each byte of chars marked; t is taken by value, so the set being
// extended keeps its own table unchanged.
constexpr Table add(Table t, std::string_view chars) {
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr Table make_c0() {
  Table t{};
  // 0x00 to 0x1F plus DEL; bytes above '~' need no entry because callers test c >= 0x80 before
  // indexing.
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t[0x7f] = true;
  return t;
}

constexpr Table kC0 = make_c0();
constexpr Table kFragment = add(kC0, " \"<>`");
constexpr Table kQuery = add(kC0, " \"#<>");
constexpr Table kSpecialQuery = add(kQuery, "'");
constexpr Table kPath = add(kQuery, "?^`{}");
constexpr Table kUserinfo = add(kPath, "/:;=@[\\]|");
constexpr Table kComponent = add(kUserinfo, "$%&+,");
constexpr Table kForm = add(kComponent, "!'()~");

constexpr const Table& table_for(PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::c0_control: return kC0;
    case PercentEncodeSet::fragment: return kFragment;
    case PercentEncodeSet::query: return kQuery;
    case PercentEncodeSet::special_query: return kSpecialQuery;
    case PercentEncodeSet::path: return kPath;
    case PercentEncodeSet::userinfo: return kUserinfo;
    case PercentEncodeSet::component: return kComponent;
    case PercentEncodeSet::form_urlencoded: return kForm;
  }
  // Reached only for a value outside the listed enumerators; it falls back to the narrowest set.
  return kC0;
}

// -1 marks a non-hex character, which makes percent_decode keep the '%' as a literal byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_percent_encode_set(unsigned char c, PercentEncodeSet set) {
  return c >= 0x80 || table_for(set)[c];
}

void percent_encode_append(std::string& out, std::string_view in, PercentEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const Table& t = table_for(set);
  // Copy runs of unescaped bytes in one go; most input has nothing to escape.
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    // A byte that needs no escape stays in the pending run that starts at `run`.
    if (c < 0x80 && !t[c]) continue;
    out.append(in.substr(run, i - run));
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xf]};
    out.append(esc, 3);
    // The next run starts after the escaped byte. E.g. "a b" with the query set: "a" is copied,
    // the space becomes %20, and the final append adds "b".
    run = i + 1;
  }
  out.append(in.substr(run));
}

std::string percent_encode(std::string_view in, PercentEncodeSet set) {
  std::string out;
  out.reserve(in.size());
  percent_encode_append(out, in, set);
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int hi = -1, lo = -1;
    // Both digits must lie inside the input, so "%4" at the end or "%zz" are copied byte by byte.
    // E.g. "%2F" gives hi 2 and lo 15, the byte 47 ('/').
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 &&
        (lo = hex_value(in[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's ++i this skips both digits, so a decoded byte is never read
      // again: "%2541" decodes to "%41", not "A".
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace quarn_desktop::support
