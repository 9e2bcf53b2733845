/*
 * Parses URLs into a scheme, credentials, an optional host and port, a path of segments or one
 * opaque path string, a query and a fragment, and writes them back as href and its parts.
 * UrlParser::run walks the prepared input one byte at a time through ParseState, while one buffer
 * collects the current scheme, authority, host, port or path segment; many states step p back so
 * the next state re-reads the same byte. Without an override it fills an empty Url and resolves
 * relative input against base. Each setter starts it in the state for its part, where it edits the
 * existing Url and returns as soon as that part is done.
 */
#include "src/support/url.hpp"

#include <algorithm>
#include <cstddef>

#include "src/support/percent_encode.hpp"
#include "src/support/url_host.hpp"

namespace quarn_desktop::support {
namespace {

// What at() returns past either end of the input, so each state can treat the end like a
// delimiter.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// ASCII-only lower-casing, enough for scheme letters and the %2e checks.
char to_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

struct SpecialScheme {
  std::string_view name;
  // -1 means no default port: file is special but has none.
  int default_port;  // -1: none
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1},
};

// Linear search over the six special schemes; the name must already be lower case, as the scheme
// state makes it.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

// E.g. "https" gives 443, while "file" and any non-special scheme give none; a port equal to this
// value is never stored.
std::optional<uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* s = find_special(scheme);
  if (s == nullptr || s->default_port < 0) return std::nullopt;
  return static_cast<uint16_t>(s->default_port);
}

bool is_windows_drive_letter(std::string_view s) {
  // '|' is accepted as a drive separator on input; only ':' counts as normalized.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when it is the whole rest or is followed by a slash, backslash, '?'
// or '#', so "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// `lower` must already be lower case; only `a` is folded.
bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}
// Dots may be percent-encoded in either case, e.g. "%2E" is a single-dot and "%2E." a double-dot
// segment.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

// Length of a valid UTF-8 sequence at s[i], or 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    if (i + k >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 < 0x80) return 1;
  // Each branch tightens the bounds of the second byte against overlongs, surrogates and values
  // above U+10FFFF; cont also fails when the sequence runs past the end.
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80, hi = b0 == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80, hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Appends `in` to `out`, replacing ill-formed UTF-8 with U+FFFD (one per bad
// byte, which is enough for a URL: the result only has to be valid text).
void append_valid_utf8(std::string& out, std::string_view in) {
  for (size_t i = 0; i < in.size();) {
    // The check looks ahead, so a lone 0xC3 followed by 'a' gives U+FFFD and then 'a'.
    size_t n = utf8_sequence_length(in, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
}

std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_valid_utf8(out, in);
  return out;
}

// Trims leading and trailing C0 control or space (when parsing a whole
// URL), drops ASCII tab and newline everywhere, and repairs bad UTF-8.
std::string prepare_input(std::string_view in, bool trim) {
  // Only a whole-URL parse trims; a setter's value keeps its leading and trailing spaces.
  if (trim) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  }
  std::string out;
  out.reserve(in.size());
  bool ascii = true;
  for (char c : in) {
    // Tab, LF and CR vanish anywhere, even inside a host or path, so "ht\ttp:" reads as "http:".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    out.push_back(c);
  }
  // The repair pass runs only when a non-ASCII byte was seen.
  if (!ascii) out = valid_utf8(out);
  return out;
}

}  // namespace

enum class ParseState {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser. With a state override it edits an existing URL in
// place, as the setters need; it may leave earlier edits in place when a
// later step fails, which is what the setters are defined to do.
class UrlParser {
 public:
  static bool run(std::string_view raw, const Url* base, Url& url,
                  std::optional<ParseState> state_override, std::string* error);
};

bool UrlParser::run(std::string_view raw, const Url* base, Url& url,
                    std::optional<ParseState> state_override, std::string* error) {
  using S = ParseState;
  const bool over = state_override.has_value();
  const std::string input = prepare_input(raw, !over);
  const auto n = static_cast<ptrdiff_t>(input.size());
  S state = over ? *state_override : S::scheme_start;
  std::string buffer;
  // at_sign_seen: an '@' already ended a credentials part; inside_brackets: a ':' inside [..]
  // belongs to the host, not a port; password_token_seen: a ':' already split username from
  // password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Sets the message only when the caller passed a string; the setters pass null and ignore the
  // result.
  auto fail = [&](std::string_view why) {
    if (error) *error = "invalid URL: " + std::string(why);
    return false;
  };
  // Positions outside the input read as kEof, so states may look ahead with at(p + 1) and step
  // back to p = -1.
  auto at = [&](ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[i]) : kEof;
  };
  // The host rules depend on whether the scheme is special; a failed parse leaves url.host_ as it
  // was and reports the reason.
  auto parse_host_into = [&](std::string_view text) -> bool {
    const char* why = "invalid host";
    auto h = url_detail::parse_host(text, !url.is_special(), &why);
    if (!h) return fail(why);
    url.host_ = std::move(*h);
    return true;
  };

  // One byte per turn. A state that sets p back (--p, or p = -1 to restart) makes the next turn
  // re-read that byte under its new state; the loop ends after the turn that sees kEof at p == n.
  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool special = url.is_special();
    switch (state) {
      case S::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = S::scheme;
        } else if (!over) {
          state = S::no_scheme;
          --p;
        } else {
          return fail("scheme must start with a letter");
        }
        break;

      case S::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          // Each early return below reports success without storing the scheme, which leaves the
          // URL as it was.
          if (over) {
            // A setter may not move a URL between special and non-special,
            // nor make a URL with credentials or a port into a file URL.
            if (special != (find_special(buffer) != nullptr)) return true;
            if ((url.includes_credentials() || url.port_) && buffer == "file") return true;
            if (url.scheme_ == "file" && url.host_ && url.host_->empty()) return true;
          }
          url.scheme_ = buffer;
          if (over) {
            if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
            return true;
          }
          buffer.clear();
          // The branches choose how the rest is read: a file URL, a special URL relative to a base
          // of the same scheme, an absolute special URL, a "x:/" path or authority, or an opaque
          // path such as "mailto:a".
          if (url.scheme_ == "file") {
            state = S::file;
          } else if (url.is_special() && base && base->scheme_ == url.scheme_) {
            state = S::special_relative_or_authority;
          } else if (url.is_special()) {
            state = S::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = S::path_or_authority;
            ++p;
          } else {
            // The opaque path is one string in path_[0], which the opaque_path state appends to.
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = S::opaque_path;
          }
        } else if (!over) {
          // Not a scheme after all; start over as a relative reference.
          buffer.clear();
          state = S::no_scheme;
          // p = -1 makes the loop's ++p restart at byte 0, so the letters read so far are parsed
          // again as a relative reference.
          p = -1;
        } else {
          return fail("invalid scheme");
        }
        break;

      case S::no_scheme:
        // Against a base with an opaque path only a fragment-only reference resolves; it keeps the
        // base's path and query.
        if (base == nullptr || (base->opaque_path_ && c != '#')) {
          return fail(base == nullptr ? "no scheme and no base URL"
                                      : "relative reference against a URL with an opaque path");
        } else if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = S::fragment;
        } else if (base->scheme_ != "file") {
          state = S::relative;
          --p;
        } else {
          state = S::file;
          --p;
        }
        break;

      case S::special_relative_or_authority:
        // With a base of the same scheme, "//" starts a new authority and anything else resolves
        // relative to the base.
        if (c == '/' && at(p + 1) == '/') {
          state = S::special_authority_ignore_slashes;
          ++p;
        } else {
          state = S::relative;
          --p;
        }
        break;

      case S::path_or_authority:
        if (c == '/') {
          state = S::authority;
        } else {
          state = S::path;
          --p;
        }
        break;

      case S::relative:
        // A relative reference always takes the base scheme; the rest of the base is copied unless
        // the input starts with a slash.
        url.scheme_ = base->scheme_;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = S::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = S::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = S::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            url.shorten_path();
            state = S::path;
            --p;
          }
        }
        break;

      case S::relative_slash:
        // A second slash means a new authority; for special schemes a backslash counts as a slash.
        if (special && (c == '/' || c == '\\')) {
          state = S::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = S::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = S::path;
          --p;
        }
        break;

      case S::special_authority_slashes:
        state = S::special_authority_ignore_slashes;
        // Consumes "//" when present, otherwise steps back, so "http:example.com" still reads
        // example.com as the authority.
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case S::special_authority_ignore_slashes:
        // Any run of slashes or backslashes before the authority is skipped.
        if (c != '/' && c != '\\') {
          state = S::authority;
          --p;
        }
        break;

      case S::authority:
        if (c == '@') {
          // A later '@' belongs to the credentials. E.g. "a@b@h": the first '@' stores username
          // "a"; at the second, buffer "b" becomes "%40b" and is appended, giving username
          // "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          std::string_view b = buffer;
          if (!password_token_seen) {
            size_t colon = b.find(':');
            percent_encode_append(url.username_, b.substr(0, colon), PercentEncodeSet::userinfo);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              b.remove_prefix(colon + 1);
            } else {
              b = {};
            }
          }
          // After the first ':' everything, further colons included, goes to the password.
          percent_encode_append(url.password_, b, PercentEncodeSet::userinfo);
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          // Rewinds p to just before the buffered text, so after ++p the host state re-reads it
          // from its first byte.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = S::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::host:
      case S::hostname:
        // A setter on a file URL reads the host with the file-host rules instead.
        if (over && url.scheme_ == "file") {
          --p;
          state = S::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          // hostname may not carry a port, so this setter fails before the host is changed.
          if (over && *state_override == S::hostname) return fail("port given to hostname");
          if (!parse_host_into(buffer)) return false;
          buffer.clear();
          state = S::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail("missing host");
          if (over && buffer.empty() && (url.includes_credentials() || url.port_))
            return fail("cannot remove the host of a URL with credentials or a port");
          if (!parse_host_into(buffer)) return false;
          buffer.clear();
          state = S::path_start;
          // A host setter stops once the host is stored; the path is left alone.
          if (over) return true;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') || over) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checked after each digit, so a long digit string cannot overflow; "65536" fails,
              // and "0080" gives 80.
              if (port > 65535) return fail("port out of range");
            }
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = static_cast<uint16_t>(port);
            buffer.clear();
            if (over) return true;
          }
          if (over) return fail("invalid port");
          state = S::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case S::file:
        url.scheme_ = "file";
        // Starts with an empty host; the branches below may copy the base host or read a new one.
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          state = S::file_slash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = S::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = S::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A drive letter at the start replaces the base path instead of resolving against it.
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
              url.shorten_path();
            else
              url.path_.clear();
            state = S::path;
            --p;
          }
        } else {
          state = S::path;
          --p;
        }
        break;

      case S::file_slash:
        if (c == '/' || c == '\\') {
          state = S::file_host;
        } else {
          // A rooted path without a host keeps the base's drive letter as its first segment,
          // unless the input names its own drive.
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) &&
                !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = S::path;
          --p;
        }
        break;

      case S::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The buffer is kept: the path state, reading the delimiter next, appends it as the
          // first segment with '|' turned into ':'.
          if (!over && is_windows_drive_letter(buffer)) {
            // "file://C:/" is a path, not a host; keep the buffer for the
            // path state.
            state = S::path;
          } else if (buffer.empty()) {
            url.host_.emplace();
            if (over) return true;
            state = S::path_start;
          } else {
            if (!parse_host_into(buffer)) return false;
            if (*url.host_ == "localhost") url.host_->clear();
            if (over) return true;
            buffer.clear();
            state = S::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::path_start:
        if (special) {
          state = S::path;
          // A leading slash or backslash is consumed here; the path state then starts at the first
          // segment.
          if (c != '/' && c != '\\') --p;
        } else if (!over && c == '?') {
          url.query_.emplace();
          state = S::query;
        } else if (!over && c == '#') {
          url.fragment_.emplace();
          state = S::fragment;
        } else if (c != kEof) {
          state = S::path;
          if (c != '/') --p;
        } else if (over && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case S::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || (!over && (c == '?' || c == '#'))) {
          // A dot segment at the end leaves an empty last segment; e.g. "/a/b/.." gives ["a",""],
          // written "/a/". In the middle a ".." only drops the segment before it.
          if (is_double_dot_segment(buffer)) {
            url.shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            // A first segment such as "C|" in a file URL is stored as "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = S::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = S::fragment;
          }
        } else {
          // Copy the run of ordinary bytes up to the next delimiter at once.
          ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[end];
            if (d == '/' || (special && d == '\\') || (!over && (d == '?' || d == '#'))) break;
            ++end;
          }
          // Dot segments are compared after encoding; '%' is not escaped in the path set, so the
          // %2e forms survive for that check.
          percent_encode_append(buffer, std::string_view(input).substr(p, end - p),
                                PercentEncodeSet::path);
          // Leaves p on the last copied byte, so ++p lands on the delimiter or the end.
          p = end - 1;
        }
        break;
      }

      case S::opaque_path:
        if (c == '?' || c == '#') {
          // Trailing spaces would not survive a round trip through href once
          // the query or fragment is gone, so they are dropped here.
          url.strip_trailing_spaces_from_opaque_path();
          if (c == '?') {
            url.query_.emplace();
            state = S::query;
          } else {
            url.fragment_.emplace();
            state = S::fragment;
          }
        } else if (c != kEof) {
          // Everything up to '?' or '#' goes in at once; only C0 controls, DEL and non-ASCII bytes
          // are escaped.
          ptrdiff_t end = p;
          while (end < n && input[end] != '?' && input[end] != '#') ++end;
          percent_encode_append(url.path_[0], std::string_view(input).substr(p, end - p),
                                PercentEncodeSet::c0_control);
          p = end - 1;
        }
        break;

      case S::query: {
        // The whole query up to '#' (or the end) is encoded in one go.
        ptrdiff_t end = p;
        // A setter's value is all query, so a '#' in it is encoded instead of starting a fragment.
        if (!over)
          while (end < n && input[end] != '#') ++end;
        else
          end = n;
        // Special schemes also escape the apostrophe.
        percent_encode_append(*url.query_, std::string_view(input).substr(p, end - p),
                              special ? PercentEncodeSet::special_query : PercentEncodeSet::query);
        if (end < n) {
          url.fragment_.emplace();
          state = S::fragment;
        }
        p = end;  // at '#' (consumed) or at the end
        break;
      }

      case S::fragment:
        // The fragment takes the rest of the input and ends the parse.
        if (c != kEof)
          percent_encode_append(*url.fragment_, std::string_view(input).substr(p),
                                PercentEncodeSet::fragment);
        return true;
    }
    if (p >= n) break;
  }
  return true;
}

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  Url url;
  std::string error;
  if (!UrlParser::run(input, base, url, std::nullopt, &error)) return std::unexpected(error);
  return url;
}

std::expected<Url, std::string> Url::parse(std::string_view input, std::string_view base) {
  auto b = parse(base);
  // Cuts the "invalid URL: " prefix from the base's error, so the message reads "invalid base URL:
  // <reason>".
  if (!b) return std::unexpected("invalid base URL: " + b.error().substr(b.error().find(':') + 2));
  return parse(input, &*b);
}

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

// No host, an empty host, or a file URL: the username, password and port setters do nothing.
bool Url::cannot_have_credentials_or_port() const {
  return !host_ || host_->empty() || scheme_ == "file";
}

void Url::shorten_path() {
  // A file path that is only a drive letter such as "C:" is never popped.
  if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0]))
    return;
  if (!path_.empty()) path_.pop_back();
}

void Url::strip_trailing_spaces_from_opaque_path() {
  if (!opaque_path_ || path_.empty()) return;
  std::string& p = path_[0];
  while (!p.empty() && p.back() == ' ') p.pop_back();
}

void Url::append_path(std::string& out) const {
  // An opaque path is written as its single string with no slash, e.g. "mailto:a".
  if (opaque_path_) {
    if (!path_.empty()) out += path_[0];
    return;
  }
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + (host_ ? host_->size() : 0) + 32);
  out += scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//x" in a host-less path from reading back as an authority.
    out += "/.";
  }
  append_path(out);
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of an http or https URL in its path; any other blob gives "null".
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // File and non-special URLs have no tuple origin and are written "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  std::string out;
  append_path(out);
  return out;
}

std::string Url::search() const {
  // An empty query and an absent one both give "".
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

bool Url::set_href(std::string_view value) {
  // Parsed without a base; on failure the URL stays unchanged.
  auto parsed = parse(value);
  if (!parsed) return false;
  *this = std::move(*parsed);
  return true;
}

void Url::set_protocol(std::string_view value) {
  std::string input(value);
  // The ':' makes the scheme state store the new scheme and return, so anything after a ':' inside
  // value is ignored.
  input.push_back(':');
  UrlParser::run(input, nullptr, *this, ParseState::scheme_start, nullptr);
}

void Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  // Repaired to valid UTF-8, then escaped with the userinfo set, e.g. "a b" becomes "a%20b".
  username_ = percent_encode(valid_utf8(value), PercentEncodeSet::userinfo);
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  password_ = percent_encode(valid_utf8(value), PercentEncodeSet::userinfo);
}

void Url::set_host(std::string_view value) {
  // A URL with an opaque path has no host to set.
  if (opaque_path_) return;
  UrlParser::run(value, nullptr, *this, ParseState::host, nullptr);
}

void Url::set_hostname(std::string_view value) {
  if (opaque_path_) return;
  UrlParser::run(value, nullptr, *this, ParseState::hostname, nullptr);
}

void Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  // An empty value removes the port; otherwise only the leading digits count.
  if (value.empty()) {
    port_.reset();
    return;
  }
  UrlParser::run(value, nullptr, *this, ParseState::port, nullptr);
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  // Cleared first so the parser rebuilds the path from value alone.
  path_.clear();
  UrlParser::run(value, nullptr, *this, ParseState::path_start, nullptr);
}

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    query_.reset();
    // With neither a query nor a fragment left, trailing spaces of an opaque path are dropped, as
    // the parser does.
    if (!fragment_) strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  query_.emplace();
  UrlParser::run(value, nullptr, *this, ParseState::query, nullptr);
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment_.reset();
    if (!query_) strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (value.front() == '#') value.remove_prefix(1);
  fragment_.emplace();
  UrlParser::run(value, nullptr, *this, ParseState::fragment, nullptr);
}

}  // namespace quarn_desktop::support
