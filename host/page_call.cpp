/*
 * Parses the JSON message a page's frame sends. It then checks that the frame's reported origin
 * matches its document address and, for a top frame, the address the web view currently shows.
 */
#include "host/page_call.hpp"

#include <limits>

#include "host/page_json.hpp"
#include "src/support/url.hpp"

namespace quarn_desktop::host {

namespace {

std::string origin_of(std::string_view address) {
  auto url = support::Url::parse(address);
  return url ? url->origin() : "null";
}

}  // namespace

Result<PageCall> parse_page_call(std::string_view message) {
  // No depth limit applies here. A text that is not JSON becomes a null value, which the object
  // check below rejects.
  Json request = read_page_json(message, std::numeric_limits<std::size_t>::max()).value_or(Json());
  auto text = [&](const char* key) { return request.contains(key) && request[key].is_string(); };
  if (!request.is_object() || !text("command") || !text("args") || !text("origin") ||
      !text("href") || !request.contains("top") || !request["top"].is_boolean()) {
    return std::unexpected(std::string("the page sent a malformed call"));
  }
  return PageCall{request["command"].get<std::string>(), request["args"].get<std::string>(),
                  request["origin"].get<std::string>(), request["href"].get<std::string>(),
                  request["top"].get<bool>()};
}

bool caller_frame_is_current(const PageCall& call, std::string_view shown_url) {
  // origin_of yields "null" for an address it cannot parse, so such a frame never matches a real
  // origin.
  if (call.origin == "null" || call.origin != origin_of(call.href)) return false;
  if (call.top && origin_of(shown_url) != call.origin) return false;
  return true;
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace quarn_desktop::host
