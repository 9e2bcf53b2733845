#pragma once
// The remembered answer to "what does closing the main window do", kept in
// close-behavior.json in the per-user configuration folder. Nothing is cached:
// every read goes to the file.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::lib {

enum class CloseChoice { Ask, Tray, Quit };

inline constexpr std::array<std::string_view, 3> kCloseChoiceNames{"ask", "tray", "quit"};

std::string_view close_choice_name(CloseChoice choice);

// A choice argument from the page: "tray", or {"tray": null}. Errors are the
// JSON reader's detail ("unknown variant `x`, expected one of ...").
std::expected<CloseChoice, std::string> read_close_choice(const support::Json& value);

// <config dir>/close-behavior.json; none when there is no config folder.
std::optional<std::filesystem::path> close_behavior_file(host::App& app);

// The stored choice; every problem (no folder, no file, unreadable or
// malformed content) reads as Ask.
CloseChoice load_close_choice(host::App& app);

// The stored file's content as a choice, by the same rules.
CloseChoice parse_close_behavior(std::string_view bytes);

// Ask deletes the file; Tray and Quit write it whole.
std::expected<void, std::string> save_close_choice(host::App& app, CloseChoice choice);

}  // namespace quarn_desktop::lib
