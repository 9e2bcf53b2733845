#pragma once
// The vault's registry of watched folders, shared with the host as managed
// state.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarn_desktop::vault {

// One watched folder's slot: a mutex around its optional watcher.
struct WatchSlot;

struct VaultState {
  std::mutex mutex;
  // Key: the folder exactly as the page named it, compared byte for byte.
  std::unordered_map<std::string, std::shared_ptr<WatchSlot>> watchers;
};

}  // namespace quarn_desktop::vault
