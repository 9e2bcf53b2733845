/*
 * Turns the host text of a URL into its serialized form: bracketed input goes to the IPv6 parser
 * and serializer, opaque hosts are checked for forbidden code points and percent-encoded, and
 * everything else is percent-decoded, mapped to ASCII and, when its last label looks numeric,
 * reparsed as an IPv4 address. Domain mapping lower-cases plain ASCII itself and hands anything
 * non-ASCII or with an "xn--" label to one lazily opened ICU UTS #46 instance, after decoding the
 * UTF-8 bytes to UTF-16. That ICU instance is the only state shared between calls.
 */
#include "src/support/url_host.hpp"

#include <unicode/uidna.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

#include "src/support/percent_encode.hpp"

namespace quarn_desktop::support::url_detail {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only meaningful after is_ascii_hex accepted c; OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so 'B'
// gives 11.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// These are the characters an opaque host may not contain; a domain additionally refuses C0
// controls, '%' and DEL.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// IPv4 number: decimal, 0-prefixed octal or 0x-prefixed hex. Values that do
// not fit 32 bits saturate; callers only need to know they are too big.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is not a number; "0" alone stays decimal because both prefix checks need two
  // characters.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // Examples: "0x1F" is 31, "017" is octal 15, and "09" fails because 9 is not an octal digit; a
  // bare "0x" leaves nothing to read and yields 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * radix + d;
    // Clamping to 2^32 keeps the multiplication from wrapping while still failing every size limit
    // parse_ipv4 applies.
    if (value > 0xffffffffull) value = 0x100000000ull;  // saturate
  }
  return value;
}

// Splits on '.' without allocating strings.
std::vector<std::string_view> split_dots(std::string_view s) {
  // Always returns at least one element, so callers may call back(): "" gives [""] and "a..b"
  // gives ["a", "", "b"].
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decodes UTF-8 into UTF-16, replacing ill-formed sequences with U+FFFD.
std::u16string utf8_to_utf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Leads 0x80-0xc1 and above 0xf4 leave len at 0, so ok starts false and one U+FFFD replaces
    // that single byte.
    int len = 0;
    char32_t cp = 0, min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) { len = 2; cp = b0 & 0x1f; min = 0x80; }
    else if (b0 >= 0xe0 && b0 <= 0xef) { len = 3; cp = b0 & 0x0f; min = 0x800; }
    else if (b0 >= 0xf0 && b0 <= 0xf4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    int used = 1;
    bool ok = len > 0;
    for (; ok && used < len; ++used) {
      if (i + used >= in.size()) { ok = false; break; }
      auto b = static_cast<unsigned char>(in[i + used]);
      // On a missing or non-continuation byte, used counts the lead plus the continuations already
      // accepted, and that many bytes become one U+FFFD; "\xe2\x28" yields U+FFFD and then '('.
      if ((b & 0xc0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (b & 0x3f);
      // Reject overlong forms, surrogates and out-of-range values as soon as
      // the second byte shows them, so that a bad lead consumes one byte.
      if (used == 1) {
        // 0xe0 with a second byte below 0xa0 and 0xf0 below 0x90 are overlong, 0xed from 0xa0
        // encodes surrogates, and 0xf4 from 0x90 lies above U+10FFFF.
        if ((len == 3 && b0 == 0xe0 && b < 0xa0) || (len == 3 && b0 == 0xed && b >= 0xa0) ||
            (len == 4 && b0 == 0xf0 && b < 0x90) || (len == 4 && b0 == 0xf4 && b >= 0x90)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok || cp < min) {
      out.push_back(0xfffd);
      i += std::max(used, 1);
      continue;
    }
    // Supplementary code points are written as a surrogate pair.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(cp)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

const UIDNA* uts46() {
  // Opened once on first use and kept for the process; if opening fails, every later call sees
  // nullptr and any domain that needs ICU fails.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Bidi and ContextJ checks on, non-transitional processing, and no STD3 flag, matching the
    // non-strict options the header names.
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return idna;
}

// Errors ICU reports that the URL parser does not care about when not
// strict: hyphen placement (CheckHyphens=false) and DNS length limits
// (VerifyDnsLength=false).
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::u16string src = utf8_to_utf16(domain);
  // Sized generously up front; on overflow ICU returns the length it needs, the buffer grows to
  // that plus one and the second attempt runs, and a second overflow leaves the loop as failure.
  std::u16string dest(std::max<size_t>(src.size() * 2 + 16, 64), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII(idna, reinterpret_cast<const UChar*>(src.data()),
                                  static_cast<int32_t>(src.size()),
                                  reinterpret_cast<UChar*>(dest.data()),
                                  static_cast<int32_t>(dest.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.assign(static_cast<size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Any error flag outside the ignored set, such as a bidi or ContextJ violation, fails the
    // domain.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    std::string out;
    out.reserve(n);
    for (int32_t i = 0; i < n; ++i) {
      // Output with a non-ASCII unit is refused rather than narrowed to a char.
      if (dest[i] >= 0x80) return std::nullopt;
      out.push_back(static_cast<char>(dest[i]));
    }
    return out;
  }
  return std::nullopt;
}

// ASCII input with no "xn--" label gives the same answer from UTS #46 as
// from lower-casing, so skip ICU for the common case.
bool ascii_fast_path(std::string_view domain) {
  for (unsigned char c : domain)
    if (c >= 0x80) return false;
  // The "xn--" prefix is matched case-insensitively, so "XN--abc.com" also goes through ICU.
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::optional<std::string> result;
  if (ascii_fast_path(domain)) {
    // Fast path: a copy lower-cased byte by byte.
    result.emplace(domain);
    for (char& c : *result) c = ascii_lower(c);
  } else {
    result = icu_to_ascii(domain);
  }
  // An empty result fails, and forbidden code points are checked after mapping because mapping can
  // turn other characters into them.
  if (!result || result->empty()) return std::nullopt;
  for (unsigned char c : *result)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  return result;
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // A single trailing dot is ignored, so "1.2.3.4." looks at "4", while "" and "." answer false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Any all-digit label counts, however large, so "a.123" is sent to parse_ipv4 and fails there on
  // "a"; "example.0x" also counts, since "0x" parses as 0.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  // The same single trailing dot is dropped here; more than four remaining parts cannot be an
  // address.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  // Only parts.size() entries are filled, and there is at least one because split_dots never
  // returns an empty list.
  uint64_t numbers[4];
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  const size_t count = parts.size();
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return std::nullopt;
  uint64_t ipv4 = numbers[count - 1];
  // Leading numbers take the high bytes in order, so "0x7f.1" becomes 127.0.0.1.
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view in) {
  Ipv6Address address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  // at() returns -1 past the end, a value no character comparison can equal, so look-ahead never
  // reads beyond the input.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon is accepted only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A second "::" fails; otherwise compress records where the gap starts so the pieces parsed
    // after it can be moved right at the end.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits form a piece; a fifth is left unread and then fails the separator
    // check below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hex are rewound and reread as decimal IPv4 numbers, which need two
      // free pieces, hence the piece > 6 test.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        // Each number is decimal, at most 255 and without leading zeros, so "01" fails.
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;  // no leading zeros
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // The pieces parsed after the gap are swapped to the end of the array from the right, so "1::2"
  // becomes 1,0,0,0,0,0,0,2; without "::" all eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xff);
    if (i != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best_len = 1;
  // Starting best_len at 1 leaves a single zero piece uncompressed, and the strict comparison
  // keeps the first of equally long runs.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A run at the start needs both colons; elsewhere the previous piece already wrote one.
      // Jumping to the run's end also skips its separator, so 1,0,0,0,0,0,0,0 prints "1::".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Leading zero digits are dropped, but the last digit always prints, so a zero piece shows
      // as "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque,
                                      const char** error) {
  // error is optional; it is written only on failure and points at a string literal.
  auto fail = [&](const char* why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Bracketed input must close with ']' and hold a full IPv6 address; the result is re-bracketed
  // in canonical form.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unterminated IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail("invalid IPv6 address");
    return "[" + serialize_ipv6(*v6) + "]";
  }
  // Opaque hosts keep their case and are only percent-encoded for C0 controls, after forbidden
  // code points are refused.
  if (is_opaque) {
    for (unsigned char c : input)
      if (is_forbidden_host_code_point(c)) return fail("forbidden code point in host");
    return percent_encode(input, PercentEncodeSet::c0_control);
  }
  // Escapes are decoded before mapping, so "%41.com" becomes "a.com".
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail("invalid domain");
  // Hosts such as "0x7f.1" come back as dotted decimal; a host whose last label is numeric but
  // which is not a valid address fails rather than staying a domain.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail("invalid IPv4 address");
    return serialize_ipv4(*v4);
  }
  return ascii;
}

}  // namespace quarn_desktop::support::url_detail
