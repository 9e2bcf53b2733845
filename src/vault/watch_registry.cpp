/*
 * Keeps the registry's map from folder text to watch slot. The map's lock is always taken before a
 * slot's lock. Stopping one root resets its watch while both locks are held. Inserting hands the
 * replaced slot back to the caller. Shutdown swaps the whole map out and resets each watch after
 * the map's lock is released.
 */
#include "src/vault/watch_registry.hpp"

namespace quarn_desktop::vault {

std::expected<void, std::string> stop_vault_watch(VaultState& state, std::string root) {
  auto map = state.watchers.lock();
  if (!map) return std::unexpected(std::string(kWatcherBusy));
  auto it = (*map)->find(root);
  if (it == (*map)->end()) return {};
  // Moving the slot out before erasing keeps it alive, so its watch is reset below rather than
  // inside erase.
  std::shared_ptr<WatchSlot> slot = std::move(it->second);
  (*map)->erase(it);
  bool busy = false;
  {
    auto watcher = slot->watcher.lock();
    if (watcher) {
      (*watcher)->reset();
    } else {
      busy = true;
    }
  }
  // With its last reference the slot goes, and a watch still inside with it.
  slot.reset();
  // The entry is already gone by now; the error only tells the caller the slot's lock was
  // poisoned.
  if (busy) return std::unexpected(std::string(kWatcherBusy));
  return {};
}

std::shared_ptr<WatchSlot> insert_vault_watch(WatchMap& watchers, std::string root, std::shared_ptr<WatchSlot> slot) {
  auto [it, inserted] = watchers.try_emplace(std::move(root), slot);
  if (inserted) return nullptr;
  // try_emplace leaves an existing entry untouched; exchange then stores the new slot there and
  // returns the old one.
  return std::exchange(it->second, std::move(slot));
}

std::expected<void, std::string> run_vault_unwatch(VaultState& state, const std::string& root) {
  return stop_vault_watch(state, root);
}

void stop_all_vault_watches(VaultState& state) noexcept {
  WatchMap taken;
  if (auto map = state.watchers.lock()) taken.swap(**map);
  for (auto& [root, slot] : taken) {
    if (auto watcher = slot->watcher.lock()) (*watcher)->reset();
  }
  taken.clear();
}

}  // namespace quarn_desktop::vault
