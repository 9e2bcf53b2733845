#include "src/vault/folder_watch.hpp"

#include <system_error>

#include "src/support/os_error.hpp"

namespace quarn_desktop::vault {

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::start(host::App& app, const std::string& root,
                                                                           const WatchOptions& options) {
  auto [sender, receiver] = make_signal_channel();
  auto tree = TreeWatcher::create(on_vault_fs_event(std::move(sender), root), options.add_watch);
  if (!tree) return std::unexpected(tree.error());
  if (auto watched = (*tree)->watch(root); !watched) return std::unexpected(watched.error());
  std::unique_ptr<FolderWatch> watch(new FolderWatch());
  watch->tree_ = std::move(*tree);
  // Signals sent before this thread runs wait in the channel.
  try {
    watch->forwarder_ = std::make_unique<ChangeForwarder>(std::move(receiver), app, root, options.quiet);
  } catch (const std::system_error& e) {
    return std::unexpected(support::os_error_text(e.code().value()));
  }
  return watch;
}

FolderWatch::~FolderWatch() {
  tree_.reset();       // joins the watcher's thread and closes the channel
  forwarder_.reset();  // the forwarder sees the close and ends
}

}  // namespace quarn_desktop::vault
