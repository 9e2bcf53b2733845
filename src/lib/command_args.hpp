#pragma once
// The arguments of one page command call, taken the host's way: page arguments
// by key from the call's JSON object, managed state by type, the application
// handle and the calling window. Every failure is already the full error text
// the page sees.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/invoke.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::lib {

class CommandArgs {
 public:
  // Parses the call's JSON body once. A body that is not a JSON object has no
  // keys; see command_args.cpp for bodies that fail strict reading.
  CommandArgs(host::App& app, host::Invoke& call);

  const std::string& command() const;
  host::App& app();
  host::WindowPtr window();

  // Page arguments. Every error is already the full text
  // "invalid args `{key}` for command `{command}`: {detail}".
  std::expected<std::string, std::string> string(std::string_view key);
  std::expected<bool, std::string> boolean(std::string_view key);
  std::expected<std::vector<std::string>, std::string> string_list(std::string_view key);
  // Absent key or null: none.
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(std::string_view key);

  // A record or choice: `decode(const support::Json&)` returns
  // std::expected<T, std::string detail>.
  template <class T, class Decode>
  std::expected<T, std::string> record(std::string_view key, Decode decode) {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    std::expected<T, std::string> decoded = decode(**value);
    if (!decoded) return std::unexpected(invalid_args(key, decoded.error()));
    return decoded;
  }

  // Managed state (key "state"), looked up by type; the page never sends it.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state() {
    if (auto found = app_.try_state<T>()) return found;
    return std::unexpected(state_missing_text());
  }

 private:
  // The value under `key`, or the full missing-key / bytes-body error text.
  std::expected<const support::Json*, std::string> required(std::string_view key);
  // nullptr when absent; errors as for required().
  std::expected<const support::Json*, std::string> lookup(std::string_view key);
  std::string invalid_args(std::string_view key, std::string_view detail) const;
  std::string state_missing_text() const;

  host::App& app_;
  host::Invoke& call_;
  bool bytes_body_ = false;
  // The argument object; null when the body has no keys.
  support::Json body_;
  // Arguments whose value could not be read strictly (a repeated key inside
  // them, or nesting too deep), with the reason. Such an argument fails
  // rather than being read as something it is not.
  std::map<std::string, std::string, std::less<>> unreadable_;
};

}  // namespace quarn_desktop::lib
