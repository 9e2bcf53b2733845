#pragma once
// The registry of watched folders: one slot per folder text the page watches.
#include <expected>
#include <memory>
#include <string>

#include "src/support/poisonable_mutex.hpp"
#include "src/vault/folder_watch.hpp"
#include "src/vault/vault_state.hpp"

namespace quarn_desktop::vault {

inline constexpr const char* kWatcherBusy = "watcher busy";

struct WatchSlot {
  // Empty until the folder's watch runs. Releasing the watch stops it.
  support::PoisonableMutex<std::unique_ptr<FolderWatch>> watcher;
};

// Removes the entry of exactly `root` and stops its watch (the watch's threads
// are joined before this returns). A root that is not watched is success. The
// only error is "watcher busy", for a lock poisoned by an earlier failure.
// Takes the map's lock itself: the caller holds no vault lock.
std::expected<void, std::string> stop_vault_watch(VaultState& state, std::string root);

// With the map's lock held: maps `root` to `slot`. Returns the slot that the
// map held for that exact text before, if any; the caller releases it before
// it releases the map's lock.
std::shared_ptr<WatchSlot> insert_vault_watch(WatchMap& watchers, std::string root, std::shared_ptr<WatchSlot> slot);

// vault_unwatch.
std::expected<void, std::string> run_vault_unwatch(VaultState& state, const std::string& root);

// When the program quits, before the application handle goes: stops every
// watch, so no watcher or forwarder thread outlives it. Poisoned locks are
// passed over (their watches stop with their last reference).
void stop_all_vault_watches(VaultState& state) noexcept;

}  // namespace quarn_desktop::vault
