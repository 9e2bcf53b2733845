#include "src/lib/command_args.hpp"

namespace quarn_desktop::lib {
namespace {

using support::Json;

struct BodyReading {
  Json object;  // null when the body has no keys
  support::MemberFaults unreadable;
};

// The body read once, strictly but for one thing: a repeated key or too deep
// a value inside one argument marks that argument unreadable, so it fails by
// name instead of being read as one of the two values, and the other
// arguments stay readable. Anything else (bad syntax, trailing text, a
// byte-order mark, invalid UTF-8, a body that is not an object) leaves the
// call with no keys.
BodyReading read_body(std::string_view text) {
  BodyReading out;
  auto parsed = support::parse_json_members(text, out.unreadable);
  if (!parsed || !parsed->is_object()) return {};
  out.object = std::move(*parsed);
  return out;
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
