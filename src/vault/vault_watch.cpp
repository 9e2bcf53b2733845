#include "src/vault/vault_watch.hpp"

#include "src/vault/watch_registry.hpp"

namespace quarn_desktop::vault {

std::expected<void, std::string> run_vault_watch(host::App& app, VaultState& state, const std::string& root,
                                                 const WatchOptions& options) {
  if (auto stopped = stop_vault_watch(state, root); !stopped) return stopped;

  auto slot = std::make_shared<WatchSlot>();
  auto watch = FolderWatch::start(app, root, options);
  if (!watch) return std::unexpected("Cannot watch that folder: " + watch.error());

  {
    auto watcher = slot->watcher.lock();
    if (!watcher) return std::unexpected(std::string(kWatcherBusy));  // the watch stops with `watch`
    **watcher = std::move(*watch);
  }

  auto map = state.watchers.lock();
  if (!map) return std::unexpected(std::string(kWatcherBusy));  // the watch stops with `slot`
  // A watch of the same text inserted since the stop above is replaced, and
  // stops while the lock is still held.
  auto replaced = insert_vault_watch(**map, root, slot);
  replaced.reset();
  return {};
}

}  // namespace quarn_desktop::vault
