#include "src/vault/folder_picker.hpp"

#include <future>
#include <memory>

#include "src/support/text.hpp"

namespace quarn_desktop::vault {

std::expected<support::Json, std::string> poll_vault_pick_folder(host::App& app) {
  using Picked = std::optional<std::string>;
  // The callback owns the only promise: when the host destroys the callback
  // without calling it, the promise breaks and the wait below ends.
  auto promise = std::make_shared<std::promise<Picked>>();
  auto future = promise->get_future();
  app.pick_folder([promise = std::move(promise)](Picked folder) {
    try {
      promise->set_value(std::move(folder));
    } catch (const std::future_error&) {
      // Answered once already: the later answer is dropped.
    }
  });
  Picked picked;
  try {
    picked = future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kClosedChannel));
  }
  if (!picked) return support::Json(nullptr);
  return support::Json(support::to_utf8_lossy(*picked));
}

}  // namespace quarn_desktop::vault
