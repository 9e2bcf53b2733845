/*
 * Sends MCP tool calls to the service and reads their answers. The request body and the origin
 * header are compact JSON built as nlohmann objects, whose members come out in ascending name
 * order; the header is then base64url-encoded. call_mcp_tool checks the base URL and the derived
 * endpoint, builds and checks the headers, then sends up to kAttempts times. Transport failures
 * wait 2, 4, then 6 seconds before the next attempt, and 429 or 5xx answers wait by Retry-After.
 * Answers below 400 are bounded and strictly parsed. The free call_mcp_tool does the same through
 * a default ServiceClient.
 */
#include "src/agent/mcp.hpp"

#include <algorithm>
#include <limits>

#include "src/agent/service_url.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

using SortedJson = nlohmann::json;

// Counts the first request too, so there are at most three waits between attempts.
constexpr int kAttempts = 4;
constexpr std::size_t kAnswerDepthLimit = 128;

// dump(-1) gives compact output with no indentation, and ensure_ascii false keeps non-ASCII as
// UTF-8. The replace handler substitutes invalid UTF-8 in strings instead of throwing.
std::string dump_sorted(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// Accepts one optional leading '+' followed only by ASCII digits, so "", "+", "-1" and " 5" all
// give nothing. The overflow test lets "18446744073709551615" through but rejects
// "18446744073709551616": before the last digit the value is 1844674407370955161, which is greater
// than (max - 6) / 10.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Only lowers the bound: a caller's smaller max_body is kept.
HttpLimits service_answer_limits(HttpLimits limits) {
  limits.max_body = std::min(limits.max_body, kServiceAnswerLimit);
  return limits;
}

std::string answer_too_large_text() {
  return "Failed to read JSON: the answer is larger than " + std::to_string(kServiceAnswerLimit) + " bytes";
}

// Each full 3-byte group gives 4 characters; a tail of 1 byte gives 2 and a tail of 2 bytes gives
// 3. For example, "ab" (0x61 0x62) makes n = 0x616200, whose indices 24, 22 and 8 give "YWI".
std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// A missing workspace becomes JSON null, so all four members are always present, e.g.
// {"agent":"x","client":"quarn-desktop","surface":"quarn-desktop","workspace":null}.
std::string origin_header_json(std::string_view agent_kind, const std::optional<std::string>& workspace) {
  SortedJson origin = SortedJson::object();
  origin["agent"] = std::string(agent_kind);
  origin["client"] = "quarn-desktop";
  origin["surface"] = "quarn-desktop";
  origin["workspace"] = workspace ? SortedJson(*workspace) : SortedJson();
  return dump_sorted(origin);
}

std::string origin_header_value(std::string_view agent_kind, const std::optional<std::string>& workspace) {
  return base64url_encode(origin_header_json(agent_kind, workspace));
}

// The id is fixed at 1 because each HTTP request carries exactly one call.
std::string mcp_envelope(std::string_view tool, const support::Json& arguments) {
  SortedJson envelope = SortedJson::object();
  envelope["id"] = 1;
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = "tools/call";
  envelope["params"] = SortedJson::object();
  envelope["params"]["arguments"] = SortedJson(arguments);  // members sorted on the way in
  envelope["params"]["name"] = std::string(tool);
  return dump_sorted(envelope);
}

// Trimming comes first, then every byte must be a tab, a space or visible ASCII before the number
// is parsed. A date form or any junk therefore falls back to 10. For example: absent gives 11, "0"
// gives 1, and "120" gives 61.
std::uint64_t retry_after_wait_seconds(const std::vector<HttpHeader>& headers) {
  std::uint64_t value = 10;
  if (auto header = find_header(headers, "Retry-After")) {
    std::string_view v = *header;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    bool visible = support::is_valid_utf8(v);
    for (char ch : v) {
      auto c = static_cast<unsigned char>(ch);
      if (!(c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E))) visible = false;
    }
    if (visible) {
      if (auto n = parse_decimal_u64(v)) value = *n;
    }
  }
  // The cap is applied before adding 1, so even the largest u64 gives 61 with no overflow.
  return std::min<std::uint64_t>(value, 60) + 1;
}

std::expected<support::Json, std::string> parse_service_json(std::string_view body) {
  // The service's answers are read like our own files, except that a repeated
  // name keeps its last value.
  return support::parse_json_strict(body, kAnswerDepthLimit, support::RepeatedKeys::KeepLast);
}

std::expected<support::Json, std::string> ServiceClient::call_mcp_tool(const AgentFile& settings,
                                                                       std::string_view tool,
                                                                       support::Json arguments,
                                                                       const std::optional<std::string>& workspace) const {
  // Both URLs are checked, because the endpoint is derived text and could differ from the checked
  // base.
  const std::string endpoint = service_endpoint(settings.url, "/api/mcp");
  // The key goes only where the URL rule allows, whoever calls.
  if (auto ok = check_service_url(settings.url); !ok) return std::unexpected(ok.error());
  if (auto ok = check_service_url(endpoint); !ok) return std::unexpected(ok.error());

  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {
      {"Authorization", "Bearer " + settings.token},
      {"Content-Type", "application/json"},
      {"User-Agent", std::string(kUserAgent)},
      {"X-Quarn-Origin", origin_header_value(settings.kind, workspace)},
  };
  // A value no attempt could send is refused before any request.
  if (auto ok = check_request_headers(endpoint, request.headers); !ok) return std::unexpected(ok.error().text);
  request.body = mcp_envelope(tool, arguments);
  request.same_origin_redirects_only = true;

  // Every path out of the loop returns; `continue` happens only after a wait.
  for (int attempt = 1;; ++attempt) {
    auto answer = send_http(request, service_answer_limits(limits_));
    if (!answer) {
      const HttpFailure& failure = answer.error();
      // An answer whose body could not be read is an answer: no new attempt.
      if (failure.kind == HttpFailureKind::kBodyReadFailed) return std::unexpected("Failed to read JSON: " + failure.text);
      // A refused redirect or a body timeout is returned at once. On the fourth attempt, any
      // transport failure is returned with its own text.
      if (failure.kind == HttpFailureKind::kBodyTimedOut || failure.kind == HttpFailureKind::kRedirectRefused ||
          attempt == kAttempts) {
        return std::unexpected(failure.text);
      }
      // Waits 2, 4 and 6 seconds after attempts 1, 2 and 3.
      clock_.sleep_for(std::chrono::seconds(2 * attempt));
      continue;
    }
    if (answer->status < 400) {
      // Checked before parsing, so a body cut at the bound is reported as too large rather than as
      // broken JSON.
      if (answer->body_cut) return std::unexpected(answer_too_large_text());
      auto parsed = parse_service_json(answer->body);
      if (!parsed) return std::unexpected("Failed to read JSON: " + parsed.error());
      return std::move(*parsed);
    }
    // Other 4xx answers, and overload on the last attempt, end with the status text.
    const bool overloaded = answer->status == 429 || answer->status >= 500;
    if (overloaded && attempt < kAttempts) {
      clock_.sleep_for(std::chrono::seconds(retry_after_wait_seconds(answer->headers)));
      continue;
    }
    return std::unexpected(status_failure_text(*answer));
  }
}

// Uses the system clock and default HttpLimits through ServiceClient's default arguments.
std::expected<support::Json, std::string> call_mcp_tool(const AgentFile& settings, std::string_view tool,
                                                        support::Json arguments,
                                                        const std::optional<std::string>& workspace) {
  return ServiceClient().call_mcp_tool(settings, tool, std::move(arguments), workspace);
}

}  // namespace quarn_desktop::agent
