#pragma once
// The vault's shared state: the map of watched folders. The shell creates one
// at start-up and hands it to the host as managed state; only vault_watch and
// vault_unwatch touch it.
#include <memory>
#include <string>
#include <unordered_map>

#include "src/vault/marked_mutex.hpp"

namespace quarn_desktop::vault {

struct WatchSlot;  // src/vault/watch_registry.hpp

struct VaultState {
  // Guards `watchers`; always taken before a slot's mutex.
  MarkedMutex mutex;
  // Keyed by the folder text exactly as the page sent it.
  std::unordered_map<std::string, std::shared_ptr<WatchSlot>> watchers;
};

}  // namespace quarn_desktop::vault
