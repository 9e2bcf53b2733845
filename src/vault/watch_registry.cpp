#include "src/vault/watch_registry.hpp"

namespace quarn_desktop::vault {

std::expected<void, std::string> stop_vault_watch(VaultState& state, std::string root) {
  auto map_lock = state.mutex.lock();
  if (!map_lock) return std::unexpected(std::string(kWatcherBusy));
  auto it = state.watchers.find(root);
  if (it == state.watchers.end()) return {};
  std::shared_ptr<WatchSlot> slot = std::move(it->second);
  state.watchers.erase(it);
  auto slot_lock = slot->mutex.lock();
  if (!slot_lock) {
    // The entry is gone all the same; with its last reference the slot and
    // the watch inside it go too.
    slot.reset();
    return std::unexpected(std::string(kWatcherBusy));
  }
  slot->watcher.reset();
  slot_lock->release();
  slot.reset();
  return {};
}

std::shared_ptr<WatchSlot> insert_vault_watch(WatchMap& watchers, std::string root, std::shared_ptr<WatchSlot> slot) {
  auto [it, inserted] = watchers.try_emplace(std::move(root), slot);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(slot));
}

std::expected<void, std::string> run_vault_unwatch(VaultState& state, const std::string& root) {
  return stop_vault_watch(state, root);
}

void stop_all_vault_watches(VaultState& state) noexcept {
  auto map_lock = state.mutex.lock();
  WatchMap taken;
  if (map_lock) taken.swap(state.watchers);
  for (auto& [root, slot] : taken) {
    if (auto slot_lock = slot->mutex.lock()) slot->watcher.reset();
  }
  // Slots whose lock was marked release their watch with their last reference.
  taken.clear();
}

}  // namespace quarn_desktop::vault
