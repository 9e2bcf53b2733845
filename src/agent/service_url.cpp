/*
 * Guards where the runner sends its key and builds service addresses: a URL passes when it is
 * https, or http to a loopback host. Tool-call answers count as ok unless they carry an error.
 */
#include "src/agent/service_url.hpp"

#include "src/support/url.hpp"

namespace quarn_desktop::agent {

std::expected<void, std::string> check_service_url(std::string_view url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return std::unexpected(std::string("Invalid Quarn URL."));
  const std::string scheme = parsed->scheme();
  if (scheme == "https") return {};
  if (scheme == "http") {
    const std::string host = parsed->hostname();
    // Compared as the parser spells the host, so "[::1]" keeps its brackets and any other loopback
    // spelling is refused.
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return {};
  }
  return std::unexpected("Refusing to send your token to " + std::string(url) + " over plain http.");
}

bool mcp_result_ok(const support::Json& answer) {
  // Answers that are not objects, such as a bare string, count as success.
  if (!answer.is_object()) return true;
  if (answer.contains("error")) return false;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return true;
  auto flag = result->find("isError");
  return !(flag != result->end() && flag->is_boolean() && flag->get<bool>());
}

std::unexpected<std::string> attachment_url_missing() {
  return std::unexpected(std::string("Attachment URL is missing."));
}

std::string service_endpoint(std::string_view url, std::string_view path) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + std::string(path);
}

}  // namespace quarn_desktop::agent
