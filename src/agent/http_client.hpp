#pragma once
// One HTTP exchange over libcurl, the way the runner needs it: a fresh
// connection every time, no proxy from the environment, the system's
// certificate store, gzip undone, an overall time limit, and redirects
// followed by us so that a request carrying the key never leaves the origin
// it was checked for. The URL handed to curl is the one our WHATWG parser
// wrote.
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_desktop::agent {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;
  // Refuse a redirect to another origin (requests that carry the key).
  bool same_origin_redirects_only = true;
};

struct HttpLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds total{30'000};  // the whole exchange, redirects included
  int max_redirects = 5;
  // Bytes of the body kept, counted after gzip is undone; reading stops past
  // this and the answer is marked `body_cut`, so a small compressed answer
  // cannot grow the program without bound.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

struct HttpResponse {
  long status = 0;
  std::string url;                             // where the redirects ended
  std::optional<std::string> redirected_from;  // the first URL, when redirected
  std::vector<HttpHeader> headers;             // of the final answer
  std::string body;                            // read only when status < 400
  bool body_cut = false;                       // the body went past max_body
};

enum class HttpFailureKind {
  kBadUrl,
  kUnknownScheme,
  kDnsFailed,
  kConnectionFailed,
  kTooManyRedirects,
  kBadStatus,
  kBadHeader,
  kNetworkError,
  kRedirectRefused,  // another origin; never retried
  kBodyTimedOut,     // the head arrived (status < 400), the body did not in time
  kBodyReadFailed,   // the head arrived (status < 400), reading the body failed
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string text;  // never holds a header value
};

// The first header named `name` (ASCII case-insensitive).
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name);

// A header value may hold only tab, space and visible ASCII; the error names
// the header, never its value: "{url}: Bad Header: {name}".
std::expected<void, HttpFailure> check_request_headers(std::string_view url, const std::vector<HttpHeader>& headers);

// "{url}: status code {N}", then " (redirected from {first})" when redirected.
std::string status_failure_text(const HttpResponse& response);

std::expected<HttpResponse, HttpFailure> send_http(const HttpRequest& request, const HttpLimits& limits = {});

}  // namespace quarn_desktop::agent
