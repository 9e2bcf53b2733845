#pragma once
// vault_watch: starts watching a folder tree for the page.
#include <expected>
#include <string>

#include "host/app.hpp"
#include "src/vault/folder_watch.hpp"
#include "src/vault/vault_state.hpp"

namespace quarn_desktop::vault {

// Stops any watch of exactly `root`, then watches `root` and every folder
// below it; each burst of changes emits "vault:changed" with `root` as its
// payload. Errors: "watcher busy", "Cannot watch that folder: {}".
std::expected<void, std::string> run_vault_watch(host::App& app, VaultState& state, const std::string& root,
                                                 const WatchOptions& options = {});

}  // namespace quarn_desktop::vault
