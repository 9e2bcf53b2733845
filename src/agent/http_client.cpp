/*
 * Sends HTTP GET or POST requests through libcurl's easy interface and follows redirects itself.
 * send_http checks the URL, the scheme and the header bytes, then calls perform once per hop with
 * the time left before a single overall deadline, resolving each Location against the current URL
 * and applying the origin, scheme and redirect-count rules. perform sets up a fresh curl handle,
 * gathers status, headers and body into an Exchange through the on_header and on_body callbacks,
 * and turns curl result codes into HttpFailure kinds. Bodies of error and redirect answers are
 * abandoned mid-transfer, and kept bodies are capped at max_body.
 */
#include "src/agent/http_client.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "src/support/text.hpp"
#include "src/support/url.hpp"

namespace quarn_desktop::agent {
namespace {

// call_once runs the global init a single time even when several threads send at once; later
// callers block until it has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These statuses count as redirects only when a Location header came with them, which the callers
// check.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one curl transfer saw.
struct Exchange {
  // Taken from the latest status line; 0 until one is seen, or when no digits follow the first
  // space.
  long status = 0;
  // Set at the blank line that ends a final head (status 200 or more).
  bool head_complete = false;
  // Once set, every later body chunk is refused.
  bool abort_body = false;
  // The body went past max_body.
  bool body_cut = false;
  std::size_t max_body = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

// Strips leading spaces and tabs and trailing whitespace, including the CR LF that ends each
// header line.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl calls this once per header line, including status lines and the blank line that ends each
// head; returning the full length lets the transfer go on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx one): start over.
    ex->headers.clear();
    ex->head_complete = false;
    auto space = line.find(' ');
    ex->status = 0;
    if (space != std::string_view::npos) {
      // Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives 404 and
      // "HTTP/2 200" gives 200.
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        ex->status = ex->status * 10 + (c - '0');
      }
    }
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // A blank line after a 1xx head leaves head_complete false, so the next status line starts
    // over.
    if (ex->status >= 200) ex->head_complete = true;
    return size * count;
  }
  auto colon = line.find(':');
  // Lines with no colon are dropped; the name is kept as sent and only the value is trimmed.
  if (colon != std::string_view::npos) {
    ex->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * count;
}

// Returning less than the chunk length makes curl stop with CURLE_WRITE_ERROR, which perform
// accepts as a normal end when abort_body is set.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The body of a failing answer, or of a redirect we follow, is never read.
  if (ex->abort_body || ex->status >= 400 || (is_redirect(ex->status) && find_header(ex->headers, "Location"))) {
    ex->abort_body = true;
    return 0;
  }
  // Compares the chunk with the room left instead of adding it to the size, so nothing overflows
  // even with max_body at its maximum; with max_body 10, 8 bytes kept and a 5-byte chunk, 5 > 2
  // and the body is cut.
  if (size * count > ex->max_body - ex->body.size()) {
    ex->body_cut = true;
    ex->abort_body = true;
    return 0;
  }
  ex->body.append(data, size * count);
  return size * count;
}

// The phrase used in failure text; both body-failure kinds read as a network error.
const char* kind_phrase(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::kBadUrl: return "Bad URL";
    case HttpFailureKind::kUnknownScheme: return "Unknown Scheme";
    case HttpFailureKind::kDnsFailed: return "Dns Failed";
    case HttpFailureKind::kConnectionFailed: return "Connection Failed";
    case HttpFailureKind::kTooManyRedirects: return "Too Many Redirects";
    case HttpFailureKind::kBadStatus: return "Bad Status";
    case HttpFailureKind::kBadHeader: return "Bad Header";
    case HttpFailureKind::kNetworkError: return "Network Error";
    case HttpFailureKind::kRedirectRefused: return "Redirect Refused";
    case HttpFailureKind::kBodyTimedOut:
    case HttpFailureKind::kBodyReadFailed: return "Network Error";
  }
  return "Network Error";
}

HttpFailure failure(HttpFailureKind kind, std::string_view url, std::string message, std::string underlying = {}) {
  std::string text;
  if (!url.empty()) text = std::string(url) + ": ";
  text += kind_phrase(kind);
  if (!message.empty()) text += ": " + message;
  if (!underlying.empty() && underlying != message) text += ": " + underlying;
  return {kind, std::move(text)};
}

// Any code not listed becomes a network error.
HttpFailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return HttpFailureKind::kBadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpFailureKind::kUnknownScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailureKind::kDnsFailed;
    case CURLE_COULDNT_CONNECT: return HttpFailureKind::kConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS: return HttpFailureKind::kTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return HttpFailureKind::kBadStatus;
    default: return HttpFailureKind::kNetworkError;
  }
}

// Frees the header list and the handle on every return path out of perform; curl may still be
// null, which perform checks first.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// One transfer without following redirects.
std::expected<Exchange, HttpFailure> perform(const std::string& url, const std::string& method,
                                             const std::vector<HttpHeader>& headers, const std::optional<std::string>& body,
                                             std::chrono::milliseconds connect, std::chrono::milliseconds total,
                                             std::size_t max_body) {
  CurlHandle h;
  if (h.curl == nullptr) return std::unexpected(failure(HttpFailureKind::kNetworkError, url, "cannot start the HTTP client"));
  Exchange ex;
  ex.max_body = max_body;
  // curl writes its detailed message here when a transfer fails; the buffer must stay alive
  // through curl_easy_perform.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  // Each header is sent as "name: value" in the caller's order.
  for (const auto& header : headers) h.headers = curl_slist_append(h.headers, (header.name + ": " + header.value).c_str());
  h.headers = curl_slist_append(h.headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  // Following is turned off, so this limits only the one URL curl is given.
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters when several threads send at
  // once.
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
  // With a fresh connection and no reuse, no connection is shared between requests or hops.
  curl_easy_setopt(h.curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h.curl, CURLOPT_FRESH_CONNECT, 1L);
  // Both limits are clamped to at least 1 ms because curl reads 0 as no limit.
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, connect.count())));
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total.count())));
  // curl decodes gzip itself, so on_body and max_body see decoded bytes.
  curl_easy_setopt(h.curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error_buffer);
  if (method == "POST") {
    curl_easy_setopt(h.curl, CURLOPT_POST, 1L);
    // curl reads the body during perform: point at the caller's bytes.
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    // curl reads these bytes during perform, so the caller's body must stay alive until perform
    // returns.
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else {
    curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(h.curl);
  // A write error caused by on_body refusing a chunk is a deliberate stop, not a failure.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.abort_body)) {
    // The answer never had a status line, so there is nothing to return.
    if (!ex.head_complete && ex.status == 0) {
      return std::unexpected(failure(HttpFailureKind::kBadStatus, url, "no status line in the answer"));
    }
    return ex;
  }
  // curl failed after a complete error head, but the status alone is the result the caller needs.
  if (ex.head_complete && ex.status >= 400) return ex;  // the body is not wanted anyway
  // A head with status below 400 arrived but its body did not; this text leaves out the URL.
  if (code == CURLE_OPERATION_TIMEDOUT && ex.head_complete) {
    return std::unexpected(HttpFailure{HttpFailureKind::kBodyTimedOut, "timed out reading response"});
  }
  if (ex.head_complete) {
    std::string text = curl_easy_strerror(code);
    if (error_buffer[0] != '\0' && text != error_buffer) text += std::string(": ") + error_buffer;
    return std::unexpected(HttpFailure{HttpFailureKind::kBodyReadFailed, std::move(text)});
  }
  // Failures before any complete head are mapped by curl code.
  HttpFailureKind kind = kind_of(code);
  // The scheme was checked before: curl's "unsupported protocol" here is an
  // answer that is not HTTP. A bad reply after a good status line is a bad
  // header.
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY) {
    kind = ex.status > 0 ? HttpFailureKind::kBadHeader : HttpFailureKind::kBadStatus;
  }
  return std::unexpected(failure(kind, url, curl_easy_strerror(code), error_buffer));
}

// Allows only tab, space and bytes 0x21 to 0x7E, which excludes CR and LF, so no name or value can
// add a line to the request.
bool header_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E);
  });
}

}  // namespace

// Linear scan; the first match wins.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (support::equals_ascii_ignore_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Names follow the same byte rule as values and must not be empty; the failure text names the
// header but never its value.
std::expected<void, HttpFailure> check_request_headers(std::string_view url, const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (!header_value_ok(h.value) || !header_value_ok(h.name) || h.name.empty()) {
      return std::unexpected(failure(HttpFailureKind::kBadHeader, url, h.name.empty() ? "(empty name)" : h.name));
    }
  }
  return {};
}

std::string status_failure_text(const HttpResponse& response) {
  std::string text = response.url + ": status code " + std::to_string(response.status);
  if (response.redirected_from) text += " (redirected from " + *response.redirected_from + ")";
  return text;
}

std::expected<HttpResponse, HttpFailure> send_http(const HttpRequest& request, const HttpLimits& limits) {
  init_curl_once();
  // Parsing first means curl receives the href written by the parser, not the caller's text.
  auto parsed = support::Url::parse(request.url);
  if (!parsed) return std::unexpected(failure(HttpFailureKind::kBadUrl, request.url, parsed.error()));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(failure(HttpFailureKind::kUnknownScheme, request.url, "only http and https are used"));
  }
  if (auto ok = check_request_headers(request.url, request.headers); !ok) return std::unexpected(ok.error());

  const std::string origin = parsed->origin();
  // One deadline covers every hop; each hop's connect limit is the smaller of the configured one
  // and the time left.
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  support::Url current = *parsed;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::optional<std::string> first;
  // `redirects` counts the hops already taken; with max_redirects 5, the sixth redirect answer is
  // refused.
  for (int redirects = 0;; ++redirects) {
    const std::string href = current.href();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(failure(HttpFailureKind::kNetworkError, href, "timed out"));
    auto ex = perform(href, method, request.headers, body, std::min(limits.connect, left), left, limits.max_body);
    if (!ex) return std::unexpected(ex.error());
    auto location = find_header(ex->headers, "Location");
    if (is_redirect(ex->status) && location) {
      if (redirects >= limits.max_redirects) {
        return std::unexpected(failure(HttpFailureKind::kTooManyRedirects, href, "more than " +
                                       std::to_string(limits.max_redirects) + " redirects"));
      }
      // A relative Location is resolved against the URL of the current hop.
      auto next = support::Url::parse(*location, &current);
      if (!next) return std::unexpected(failure(HttpFailureKind::kBadUrl, href, "the redirect target does not parse"));
      // The target is compared with the first request's origin rather than the previous hop's, so
      // a chain of redirects cannot drift to another origin.
      if (request.same_origin_redirects_only && next->origin() != origin) {
        return std::unexpected(failure(HttpFailureKind::kRedirectRefused, href,
                                       "the answer sends the request on to " + next->origin() +
                                           ", which is not the address the key is meant for"));
      }
      if (next->scheme() != "http" && next->scheme() != "https") {
        return std::unexpected(failure(HttpFailureKind::kUnknownScheme, next->href(), "only http and https are used"));
      }
      // Only the first URL is kept; later hops do not overwrite it.
      if (!first) first = href;
      // As browsers do: 303, and 301/302 after a POST, continue as a GET.
      if (ex->status == 303 || ((ex->status == 301 || ex->status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      current = std::move(*next);
      // The same headers, the key included, go with every hop, which is why the origin check above
      // comes first.
      continue;
    }
    // A redirect status without a Location header also arrives here as the final answer.
    HttpResponse response;
    response.status = ex->status;
    response.url = href;
    response.redirected_from = first;
    response.headers = std::move(ex->headers);
    // The body of an error answer stays empty; on_body refused it as it came in.
    if (ex->status < 400) response.body = std::move(ex->body);
    response.body_cut = ex->body_cut;
    return response;
  }
}

}  // namespace quarn_desktop::agent
