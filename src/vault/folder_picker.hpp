#pragma once
// vault_pick_folder: the host's folder dialog, waited for on the calling
// (task) thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::vault {

inline constexpr const char* kClosedChannel = "receiving on a closed channel";

// Shows the folder picker and blocks until it answers: the chosen folder as a
// JSON string (bytes that are not UTF-8 become U+FFFD), null when cancelled,
// or "receiving on a closed channel" when the host drops the request unanswered.
// Never call it on the host's main thread: the dialog needs that thread.
std::expected<support::Json, std::string> poll_vault_pick_folder(host::App& app);

}  // namespace quarn_desktop::vault
