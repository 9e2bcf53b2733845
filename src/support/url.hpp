#pragma once
// URL parsing and serialization following the WHATWG URL Standard's basic
// URL parser, with the URL API's getters and setters.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_desktop::support {

class Url {
 public:
  // Parses `input`, resolving it against `base` when given. Errors read
  // "invalid URL: <reason>".
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
  // Convenience: parses `base` first, then `input` against it.
  static std::expected<Url, std::string> parse(std::string_view input, std::string_view base);

  std::string href() const;
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const;
  std::string scheme() const { return scheme_; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;  // host[:port]
  std::string hostname() const;
  std::string port() const;  // "" when none (default ports are never stored)
  std::optional<uint16_t> port_number() const { return port_; }
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool has_host() const { return host_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }     // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'

  // Setters behave as the URL API's; a value that cannot apply leaves the URL
  // unchanged (or, as the API does, partly changed: e.g. a host setter
  // value "h:bad" changes the host but not the port).
  bool set_href(std::string_view value);  // false when `value` does not parse
  void set_protocol(std::string_view value);
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_host(std::string_view value);
  void set_hostname(std::string_view value);
  void set_port(std::string_view value);
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class UrlParser;

  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  bool cannot_have_credentials_or_port() const;
  void shorten_path();
  void append_path(std::string& out) const;
  void strip_trailing_spaces_from_opaque_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized host; "" is the empty host
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  // Path segments; with an opaque path, a single entry holding all of it.
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace quarn_desktop::support
