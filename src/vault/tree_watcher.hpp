#pragma once
// Watches a folder tree with inotify: every folder below the root gets a watch
// of its own (links are not followed), folders created or moved in are added
// and scanned at once, folders moved out or deleted are dropped; folders named
// ".quarn" below the root (the vault's own, whose changes count for nothing)
// are not watched. Only changes are subscribed to, never opens or reads, so
// listing a folder stays silent.
//
// Reports reach the handler on the watcher's own thread. Destroying the
// watcher wakes that thread, joins it and then releases the handler.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarn_desktop::vault {

enum class ChangeKind { Create, Modify, Remove, Rename, Attributes, Other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::Other;
  // Each path is the root text as given, then "/" and the names below it.
  // A queue overflow is one event without paths.
  std::vector<std::string> paths;
};

// Either a change event or an error text.
struct WatchReport {
  std::optional<std::string> error;
  ChangeEvent event;
};

using WatchHandler = std::function<void(const WatchReport&)>;

// inotify_add_watch(2) by default; tests inject failures (ENOSPC) through it.
using AddWatchFn = std::function<int(int fd, const char* path, std::uint32_t mask)>;

class TreeWatcher {
 public:
  // Opens the inotify instance. The handler is owned from here on.
  static std::expected<std::unique_ptr<TreeWatcher>, std::string> create(WatchHandler handler,
                                                                        AddWatchFn add_watch = nullptr);
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Watches `root` (a link there is followed) and every folder below it, then
  // starts the reader thread. Fails for a path that is not an existing folder
  // and when the system's limit of watches is reached. Call once.
  std::expected<void, std::string> watch(const std::string& root);

  // How many folders are watched right now.
  std::size_t watched_folders() const { return watched_.load(); }

 private:
  TreeWatcher(int inotify_fd, int wake_fd, WatchHandler handler, AddWatchFn add_watch);
  void run();
  void process(const char* buffer, std::size_t length);
  // Adds watches for `rel` and every folder below it. With `report`, each
  // entry found below `rel` is reported as created. Fails only on ENOSPC.
  std::expected<void, std::string> add_tree(const std::string& top, bool report_found);
  void drop_tree(const std::string& rel);
  std::string full_path(const std::string& rel) const;
  void report(ChangeKind kind, std::vector<std::string> paths);

  int fd_;
  int wake_fd_;
  WatchHandler handler_;
  AddWatchFn add_watch_;
  std::string root_;
  // Touched by watch() before the thread starts, then only by the thread.
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> path below root ("" = root)
  std::atomic<std::size_t> watched_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The sentence for a full watch table: it names the system limit.
std::string watch_limit_text();

}  // namespace quarn_desktop::vault
