#pragma once
// MCP tool calls to the service: a JSON-RPC 2.0 "tools/call" POSTed to
// <url>/api/mcp with the key, the user agent and the origin header, repeated
// after transport failures and overload answers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/agent/agent_file.hpp"
#include "src/agent/clock.hpp"
#include "src/agent/http_client.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

inline constexpr std::string_view kUserAgent = "quarn-desktop (desk runner)";

// The largest answer body the runner reads from the service (the inbox and
// the tool calls), counted after gzip is undone.
inline constexpr std::size_t kServiceAnswerLimit = 16u * 1024u * 1024u;
// `limits` with the body bounded by kServiceAnswerLimit.
HttpLimits service_answer_limits(HttpLimits limits);
// The failure text of an answer cut at that bound.
std::string answer_too_large_text();

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64url_encode(std::string_view bytes);

// The compact JSON behind X-Quarn-Origin, members in ascending order.
std::string origin_header_json(std::string_view agent_kind, const std::optional<std::string>& workspace);
// Its header value: base64url of that JSON.
std::string origin_header_value(std::string_view agent_kind, const std::optional<std::string>& workspace);

// The request body: {"id":1,"jsonrpc":"2.0","method":"tools/call",
// "params":{"arguments":...,"name":...}}, every object's members sorted, compact.
std::string mcp_envelope(std::string_view tool, const support::Json& arguments);

// The Retry-After wait in seconds: min(value, 60) + 1, value 10 when the
// first Retry-After header is missing or not a plain decimal count.
std::uint64_t retry_after_wait_seconds(const std::vector<HttpHeader>& headers);

// Parses a service answer body as exactly one JSON value (a repeated name
// keeps its last value). Errors are the reader's description.
std::expected<support::Json, std::string> parse_service_json(std::string_view body);

class ServiceClient {
 public:
  explicit ServiceClient(Clock& clock = system_clock(), HttpLimits limits = {}) : clock_(clock), limits_(limits) {}

  // The answer as parsed (not judged: see mcp_result_ok), or an error text
  // fit for the runner's last error. At most four attempts.
  std::expected<support::Json, std::string> call_mcp_tool(const AgentFile& settings, std::string_view tool,
                                                           support::Json arguments,
                                                           const std::optional<std::string>& workspace) const;

 private:
  Clock& clock_;
  HttpLimits limits_;
};

// With the real clock and the usual limits.
std::expected<support::Json, std::string> call_mcp_tool(const AgentFile& settings, std::string_view tool,
                                                        support::Json arguments,
                                                        const std::optional<std::string>& workspace);

}  // namespace quarn_desktop::agent
