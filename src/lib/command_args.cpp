#include "src/lib/command_args.hpp"

#include <set>

namespace quarn_desktop::lib {
namespace {

using support::Json;

struct BodyReading {
  Json object;  // null when the body has no keys
  std::map<std::string, std::string, std::less<>> unreadable;
};

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// A body that strict reading refused. Anything but a repeated key or nesting
// past the limit (bad syntax, trailing text, a byte-order mark, invalid
// UTF-8) leaves the call with no keys. A repeated key or too deep a value
// inside one argument marks that argument unreadable, so it fails by name
// instead of being read as one of the two values; the other arguments stay
// readable.
BodyReading read_lenient(std::string_view text) {
  BodyReading out;
  // A NUL byte would end the parser's text early; JSON never holds one.
  if (starts_with_bom(text) || text.find('\0') != std::string_view::npos) return out;
  std::string current;                      // the top-level key being read
  std::vector<std::set<std::string>> keys;  // keys seen, per open container by depth
  auto mark = [&](const std::string& key, std::string reason) { out.unreadable.try_emplace(key, std::move(reason)); };
  // Indexed by depth rather than pushed and popped: the parser reports no
  // end event for a container the callback declined to keep.
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (level >= support::kDefaultJsonDepthLimit) {
          mark(current, "recursion limit exceeded");
          return false;  // not kept: the argument fails anyway
        }
        keys.resize(level + 1);
        keys[level].clear();
        break;
      case Json::parse_event_t::key: {
        // A key's depth is one more than its object's.
        const auto& key = parsed.get_ref<const std::string&>();
        if (level == 1) current = key;
        if (level >= 1 && level <= keys.size() && !keys[level - 1].insert(key).second) {
          mark(current, "duplicate field `" + key + "`");
        }
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json parsed = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    out.unreadable.clear();
    return out;
  }
  out.object = std::move(parsed);
  return out;
}

BodyReading read_body(const std::string& text) {
  auto strict = support::parse_json_strict(text);
  if (strict) {
    BodyReading out;
    if (strict->is_object()) out.object = std::move(*strict);
    return out;
  }
  const auto& why = strict.error();
  if (why.starts_with("duplicate field") || why == "recursion limit exceeded") return read_lenient(text);
  return {};
}

}  // namespace

CommandArgs::CommandArgs(host::App& app, host::Invoke& call) : app_(app), call_(call) {
  if (const auto* text = std::get_if<std::string>(&call.body)) {
    auto reading = read_body(*text);
    body_ = std::move(reading.object);
    unreadable_ = std::move(reading.unreadable);
  } else {
    bytes_body_ = true;
  }
}

const std::string& CommandArgs::command() const { return call_.command; }

host::App& CommandArgs::app() { return app_; }

host::WindowPtr CommandArgs::window() { return call_.window; }

std::string CommandArgs::invalid_args(std::string_view key, std::string_view detail) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(call_.command).append("`: ").append(detail);
  return text;
}

std::string CommandArgs::state_missing_text() const {
  return "state not managed for field `state` on command `" + call_.command +
         "`; it must be handed to the host first";
}

std::expected<const Json*, std::string> CommandArgs::lookup(std::string_view key) {
  if (bytes_body_) {
    return std::unexpected(invalid_args(key, "command " + call_.command + " expected a value for key " +
                                                 std::string(key) + " but the IPC call used a bytes payload"));
  }
  if (auto bad = unreadable_.find(key); bad != unreadable_.end()) {
    return std::unexpected(invalid_args(key, bad->second));
  }
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(std::string(key));
  return it == body_.end() ? nullptr : &*it;
}

std::expected<const Json*, std::string> CommandArgs::required(std::string_view key) {
  auto value = lookup(key);
  if (!value) return value;
  if (*value == nullptr) {
    return std::unexpected(
        invalid_args(key, "command " + call_.command + " missing required key " + std::string(key)));
  }
  return value;
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key) {
  return record<std::string>(key, support::read_string);
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) {
  return record<bool>(key, support::read_bool);
}

std::expected<std::vector<std::string>, std::string> CommandArgs::string_list(std::string_view key) {
  return record<std::vector<std::string>>(key, support::read_string_list);
}

std::expected<std::optional<std::vector<std::string>>, std::string> CommandArgs::optional_string_list(
    std::string_view key) {
  auto value = lookup(key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::optional<std::vector<std::string>>{};
  auto list = support::read_optional_string_list(**value);
  if (!list) return std::unexpected(invalid_args(key, list.error()));
  return std::move(*list);
}

}  // namespace quarn_desktop::lib
