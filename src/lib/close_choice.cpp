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

struct Malformed {};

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
  // A leading byte-order mark is not JSON (the parser would skip it).
  if (bytes.starts_with("\xEF\xBB\xBF")) return CloseChoice::Ask;
  support::JsonInput input(bytes);
  if (input.nul()) return CloseChoice::Ask;
  // Keys other than "choice" are skipped whatever they hold, even when
  // repeated or too large a number; a second "choice" makes the record
  // ambiguous.
  int choice_keys = 0;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= support::kDefaultJsonDepthLimit) {
      throw Malformed{};
    }
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "choice" && ++choice_keys > 1) {
      throw Malformed{};
    }
    if (event == Json::parse_event_t::value && parsed.is_number()) {
      if (auto stand_in = input.next_number()) parsed = *stand_in;
    }
    return true;
  };
  const auto text = input.text();
  Json stored;
  try {
    stored = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  } catch (const Malformed&) {
    return CloseChoice::Ask;
  }
  const Json* value = nullptr;
  if (stored.is_object()) {
    auto it = stored.find("choice");
    if (it != stored.end()) value = &*it;
  } else if (stored.is_array() && stored.size() == 1) {
    value = &stored[0];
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
