#pragma once
// A small subset of URL Pattern: constructor strings of the form
//   <scheme>://<host>[:<port>]/<path>
// where the path may use '*' as a wildcard for any run of characters
// (including '/'). Username, password, search and hash are not part of the
// string and match anything; scheme, host and port must match exactly after
// the same canonicalization the URL parser applies. Anything else (named
// groups, regexp groups, modifiers, wildcards outside the path) is rejected
// at compile time rather than guessed at.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/support/url.hpp"

namespace quarn_desktop::support {

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view pattern_text);

  bool matches(std::string_view url) const;  // false when `url` does not parse
  bool matches(const Url& url) const;

  const std::string& text() const { return text_; }

  // Canonical components, e.g. "https", "app.example.com", "" and "/*".
  const std::string& scheme() const { return scheme_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }
  std::string pathname() const;

 private:
  std::string text_;
  std::string scheme_;
  std::string hostname_;
  std::string port_;
  // Literal path pieces around each '*': "/a/*/b" is {"/a/", "/b"}.
  std::vector<std::string> path_pieces_;
};

}  // namespace quarn_desktop::support
