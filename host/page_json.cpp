/*
 * Normalizes page text, then runs a strict parse that keeps a repeated key's last value; plugin
 * arguments are narrowed to an object.
 */
#include "host/page_json.hpp"

#include "src/support/json_read.hpp"

namespace quarn_desktop::host {

std::optional<Json> read_page_json(std::string_view text, std::size_t depth_limit) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Everything from the first NUL on is ignored, so "{}\0junk" parses as {}.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  auto value = support::parse_json_strict(text, depth_limit, support::RepeatedKeys::KeepLast);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Json read_plugin_args(std::string_view text) {
  auto value = read_page_json(text, support::kDefaultJsonDepthLimit);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

}  // namespace quarn_desktop::host
