/*
 * Compiles a restricted URL Pattern string of the form "<scheme>://<host>[:port][/path]", where
 * only the path may use '*' wildcards, and matches URLs against it. compile refuses every other
 * pattern feature with a message, normalizes scheme, host and port by parsing a probe URL, and
 * stores the path as percent-encoded literal pieces split at each '*'. matches parses the
 * candidate, compares scheme, hostname and port exactly and the pathname by glob.
 */
#include "src/support/url_pattern.hpp"

#include "src/support/percent_encode.hpp"

namespace quarn_desktop::support {
namespace {

std::unexpected<std::string> reject(std::string_view text, std::string_view why) {
  return std::unexpected("unsupported URL pattern \"" + std::string(text) + "\": " +
                         std::string(why));
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_dot_segment(std::string_view s) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  };
  // Lower-cased first so "%2E" and "%2e" both count.
  const std::string l = lower(s);
  return l == "." || l == "%2e" || l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// '*' matches any run of characters; the pieces between wildcards must
// appear in order. Taking the leftmost match of each middle piece is
// enough for wildcard-only patterns and keeps matching linear in practice.
bool glob_match(std::string_view s, const std::vector<std::string>& pieces) {
  // One piece means the pattern had no '*', so only an exact pathname matches.
  if (pieces.size() == 1) return s == pieces[0];
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  // Requiring room for both ends keeps prefix and suffix from overlapping: with pieces "/a" and
  // "a", the string "/a" starts and ends correctly but is too short, so it fails.
  if (s.size() < first.size() + last.size()) return false;
  if (!s.starts_with(first) || !s.ends_with(last)) return false;
  std::string_view middle = s.substr(first.size(), s.size() - first.size() - last.size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Each middle piece is taken at its leftmost occurrence after the previous one.
    size_t at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return reject(text, "expected <scheme>://<host>");
  const std::string_view scheme = text.substr(0, sep);
  // The scheme must start with a letter and hold only letters, digits, '+', '-' and '.', which
  // also refuses any pattern syntax in it.
  if (scheme.empty() || !((scheme[0] | 0x20) >= 'a' && (scheme[0] | 0x20) <= 'z'))
    return reject(text, "scheme must start with a letter");
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return reject(text, "scheme may only be literal text");
  }
  // Searches the whole text, so '?' or '#' anywhere is refused.
  if (text.find_first_of("?#") != std::string_view::npos)
    return reject(text, "search and hash parts are not supported");

  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  // With no '/', the whole rest is the authority and the path is empty.
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (authority.empty()) return reject(text, "a host is required");
  if (authority.find('@') != std::string_view::npos)
    return reject(text, "username and password parts are not supported");
  // URL Pattern needs IPv6 colons escaped; rather than half-support that
  // syntax, IPv6 literals are left out.
  if (authority.front() == '[') return reject(text, "IPv6 hosts are not supported");
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // Wildcard and group syntax in the host is refused; a port, if present, must be non-empty
  // digits.
  if (host.find_first_of("*(){}\\+") != std::string_view::npos)
    return reject(text, "host may only be literal text");
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return reject(text, "empty port");
    for (char c : port)
      if (c < '0' || c > '9') return reject(text, "port may only be digits");
  }

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  {
    std::string probe(scheme);
    probe += "://";
    probe += authority;
    probe += "/";
    auto url = Url::parse(probe);
    if (!url) return reject(text, "host or port is not valid in a URL");
    if (!url->has_host() || url->hostname().empty())
      return reject(text, "a non-empty host is required");
    pattern.scheme_ = url->scheme();
    pattern.hostname_ = url->hostname();
    pattern.port_ = url->port();
    // For a special scheme an empty pattern path is read as "/".
    if (path.empty() && url->is_special()) path = "/";
  }

  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || c == '+')
      return reject(text, "only '*' wildcards are supported in the path");
    // ':' before a digit, as in "/a:1", stays literal; before a name start it would open a named
    // group.
    if (c == ':' && i + 1 < path.size() && is_name_start(path[i + 1]))
      return reject(text, "named groups are not supported");
  }
  // Each segment begins at a '/'; parsed URLs have "." and ".." segments resolved, so a literal
  // one could not line up with a pathname being matched.
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start + 1);
    if (end == std::string_view::npos) end = path.size();
    if (is_dot_segment(path.substr(start + 1, end - start - 1)))
      return reject(text, "'.' and '..' path segments are not supported");
    start = end;
  }
  // Literal pieces are escaped as the URL parser would escape a path.
  size_t start = 0;
  for (;;) {
    size_t star = path.find('*', start);
    pattern.path_pieces_.push_back(
        percent_encode(path.substr(start, star - start), PercentEncodeSet::path));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return pattern;
}

std::string UrlPattern::pathname() const {
  std::string out;
  for (size_t i = 0; i < path_pieces_.size(); ++i) {
    // Rejoins the encoded pieces, so the result can differ from the pattern text.
    if (i) out.push_back('*');
    out += path_pieces_[i];
  }
  return out;
}

bool UrlPattern::matches(std::string_view url) const {
  // A string that does not parse as a URL matches nothing.
  auto parsed = Url::parse(url);
  return parsed && matches(*parsed);
}

bool UrlPattern::matches(const Url& url) const {
  // Ports compare as strings, which are "" for default ports on both sides.
  return url.scheme() == scheme_ && url.hostname() == hostname_ && url.port() == port_ &&
         glob_match(url.pathname(), path_pieces_);
}

}  // namespace quarn_desktop::support
