#pragma once
// One running watch of a folder: the inotify tree watcher, whose handler feeds
// the signal channel, and the forwarder thread on the channel's other end.
// Destroying it stops the tree watcher (its thread is joined and the handler,
// the channel's only sender, released), then joins the forwarder, which has
// seen the channel close. Nothing of the watch emits after that.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "host/app.hpp"
#include "src/vault/change_forwarder.hpp"
#include "src/vault/tree_watcher.hpp"

namespace quarn_desktop::vault {

struct WatchOptions {
  std::chrono::milliseconds quiet = kQuietPeriod;
  AddWatchFn add_watch;  // null: inotify_add_watch
};

class FolderWatch {
 public:
  // Fails with the change watcher's own text (no lead-in).
  static std::expected<std::unique_ptr<FolderWatch>, std::string> start(host::App& app, const std::string& root,
                                                                       const WatchOptions& options = {});
  ~FolderWatch();

  std::size_t watched_folders() const { return tree_->watched_folders(); }

 private:
  FolderWatch() = default;
  // Declared first so it is destroyed last, after the tree watcher.
  std::unique_ptr<ChangeForwarder> forwarder_;
  std::unique_ptr<TreeWatcher> tree_;
};

}  // namespace quarn_desktop::vault
