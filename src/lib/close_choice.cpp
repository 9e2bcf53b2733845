#include "src/lib/close_choice.hpp"

#include <system_error>

#include "src/support/files.hpp"
#include "src/support/os_error.hpp"

namespace quarn_desktop::lib {
namespace {

using support::Json;

constexpr std::string_view kFileName = "close-behavior.json";
constexpr std::string_view kNoPlaceText = "Cannot find a place to remember that.";
constexpr std::string_view kCannotRememberText = "Cannot remember that: ";

// Counts the outermost object's "choice" keys in a text already read.
class ChoiceKeys final : public nlohmann::json_sax<Json> {
 public:
  std::size_t count() const { return count_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1 && name == "choice") ++count_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::string_view close_choice_name(CloseChoice choice) { return kCloseChoiceNames[static_cast<std::size_t>(choice)]; }

std::expected<CloseChoice, std::string> read_close_choice(const Json& value) {
  auto index = support::read_choice(value, "CloseChoice", kCloseChoiceNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<CloseChoice>(*index);
}

std::optional<std::filesystem::path> close_behavior_file(host::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

CloseChoice parse_close_behavior(std::string_view bytes) {
  // Keys other than "choice" are skipped whatever they hold, even when
  // repeated or too large a number.
  auto stored = support::parse_json_strict(bytes, support::kDefaultJsonDepthLimit, support::RepeatedKeys::KeepLast,
                                           support::LargeNumbers::Keep);
  if (!stored) return CloseChoice::Ask;
  const Json* value = nullptr;
  if (stored->is_object()) {
    auto it = stored->find("choice");
    if (it == stored->end()) return CloseChoice::Ask;
    // The reading above kept the last of them; a second choice makes the
    // record ambiguous.
    support::JsonInput input(bytes);
    const auto text = input.text();
    ChoiceKeys keys;
    (void)Json::sax_parse(text.begin(), text.end(), &keys);
    if (keys.count() > 1) return CloseChoice::Ask;
    value = &*it;
  } else if (stored->is_array() && stored->size() == 1) {
    value = &(*stored)[0];
  }
  if (value == nullptr) return CloseChoice::Ask;
  auto choice = read_close_choice(*value);
  return choice ? *choice : CloseChoice::Ask;
}

CloseChoice load_close_choice(host::App& app) {
  auto file = close_behavior_file(app);
  if (!file) return CloseChoice::Ask;
  auto bytes = support::read_file(*file);
  if (!bytes) return CloseChoice::Ask;
  return parse_close_behavior(*bytes);
}

std::expected<void, std::string> save_close_choice(host::App& app, CloseChoice choice) {
  auto file = close_behavior_file(app);
  if (!file) return std::unexpected(std::string(kNoPlaceText));
  if (choice == CloseChoice::Ask) {
    // Ask is the absence of the file; a file that cannot be removed keeps
    // its old choice.
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(std::string(kCannotRememberText) + support::os_error_text(ec.value()));
  // Pretty-printed with two spaces, no line feed at the end: 22 bytes for tray.
  std::string bytes = "{\n  \"choice\": \"" + std::string(close_choice_name(choice)) + "\"\n}";
  // Whole or not at all: an interrupted write leaves the old file.
  auto written = support::write_file_atomic(*file, bytes);
  if (!written) return std::unexpected(std::string(kCannotRememberText) + written.error());
  return {};
}

}  // namespace quarn_desktop::lib
