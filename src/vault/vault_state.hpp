#pragma once
// The vault's registry of watched folders, shared with the host as managed
// state. Only vault_watch and vault_unwatch touch it.
#include <memory>
#include <string>
#include <unordered_map>

#include "src/support/poisonable_mutex.hpp"

namespace quarn_desktop::vault {

// One watched folder's slot: a mutex around its optional watcher
// (src/vault/watch_registry.hpp).
struct WatchSlot;

// Key: the folder exactly as the page named it, compared byte for byte.
using WatchMap = std::unordered_map<std::string, std::shared_ptr<WatchSlot>>;

struct VaultState {
  // Taken before any slot's lock. An exception that leaves a holder half way
  // (std::bad_alloc while inserting a key) poisons it for good; from then on
  // the watch commands answer "watcher busy".
  support::PoisonableMutex<WatchMap> watchers;
};

}  // namespace quarn_desktop::vault
