#pragma once
// Checks that guard the runner's traffic with the service, and the judgement
// of the service's tool-call answers.
#include <expected>
#include <string>
#include <string_view>

#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

// Whether the key may be sent to `url`: https to any host, or plain http to
// exactly localhost, 127.0.0.1 or [::1] as the WHATWG parser writes the host.
// Errors: "Invalid Quarn URL." or "Refusing to send your token to {url} over
// plain http." with the text as given.
std::expected<void, std::string> check_service_url(std::string_view url);

// False when the answer is an object with an "error" member (whatever its
// value) or "/result/isError" is the boolean true; true otherwise.
bool mcp_result_ok(const support::Json& answer);

// The attachment step's failure for an item without a text URL.
std::unexpected<std::string> attachment_url_missing();

// `url` without every trailing "/", followed by `path` ("/api/mcp").
std::string service_endpoint(std::string_view url, std::string_view path);

}  // namespace quarn_desktop::agent
