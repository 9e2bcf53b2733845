#pragma once
// Watches a folder tree with inotify: every folder below the root gets a watch
// of its own (links are not followed), folders created or moved in are added
// and scanned at once, folders moved out or deleted are dropped; folders named
// ".quarn" below the root (the vault's own, whose changes count for nothing)
// are not watched. Only changes are subscribed to, never opens or reads, so
// listing a folder stays silent.
//
// When the kernel's event queue overflows, the changes in it are lost and
// folders may have come, gone or moved unseen. The tree is then scanned again
// and the watches matched with it: a folder still there keeps its watch (under
// its name of now), one not watched yet gets one, and the watch of one no
// longer in the tree is removed; nothing is removed and added again, so the
// scan queues no events of its own however large the tree. Then the handler
// gets one report without paths, which stands for every change made before
// it that was not reported (the events queued since the overflow are still
// read and reported as usual). A full watch table during that scan is
// reported once, as an error.
//
// Folders are opened from the root's descriptor, never through a link, and
// watched through the descriptor, so a tree deeper than the system's limit
// on a path is watched whole. A folder that cannot be watched for another
// reason than being gone (or no folder any more) is reported as an error
// naming it; the watch goes on without it.
//
// Reports reach the handler on the watcher's own thread. Destroying the
// watcher wakes that thread, joins it and then releases the handler.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
  // A watched folder: its path below the root ("" = the root) and its watch
  // descriptor. Ordered by path, so that a folder and everything below it are
  // found as a range: the entries of `rel` itself, then those from rel + "/"
  // up to rel + "0" ('0' follows '/'), leaving out names such as "rel-b" or
  // "rel.b" that sort in between.
  using Folder = std::pair<std::string, int>;
  struct PathOrder {
    using is_transparent = void;
    bool operator()(const Folder& a, const Folder& b) const { return a < b; }
    bool operator()(const Folder& a, std::string_view b) const { return std::string_view(a.first) < b; }
    bool operator()(std::string_view a, const Folder& b) const { return a < std::string_view(b.first); }
  };
  using PathIndex = std::set<Folder, PathOrder>;

  TreeWatcher(int inotify_fd, int wake_fd, WatchHandler handler, AddWatchFn add_watch);
  void run();
  void process(const char* buffer, std::size_t length);
  // Adds watches for `top` and every folder below it. With `report_found`,
  // each entry found below `top` is reported as created. Fails only on
  // ENOSPC: at once, or with `seen` (the scan after an overflow, which
  // records there every watch it meets) at the end of the whole walk.
  std::expected<void, std::string> add_tree(const std::string& top, bool report_found,
                                            std::unordered_set<int>* seen = nullptr);
  // After an overflow: matches the watches with the tree, then reports.
  void rescan();
  // Records `wd` as the watch of `rel`, moving it there if it had another path.
  void note_folder(int wd, const std::string& rel);
  // Removes the watches of `rel` and of every folder below it.
  void drop_tree(const std::string& rel);
  void forget(int wd);
  std::string full_path(const std::string& rel) const;
  void report(ChangeKind kind, std::vector<std::string> paths);
  void report_error(std::string text);
  // A folder that could not be watched: reported (by the thread, once it runs).
  void unwatched(std::string text);

  int fd_;
  int wake_fd_;
  WatchHandler handler_;
  AddWatchFn add_watch_;
  std::string root_;
  int root_fd_ = -1;  // the root folder (path-only), where the folders below are opened from
  std::vector<std::string> early_errors_;  // found by watch(), reported by the thread
  bool in_thread_ = false;                 // set by the thread when it starts
  // Touched by watch() before the thread starts, then only by the thread.
  // Both hold the same folders: each entry of paths_ is pointed to by the
  // entry of its descriptor in folders_.
  PathIndex paths_;
  std::unordered_map<int, PathIndex::iterator> folders_;  // watch descriptor -> its entry in paths_
  std::atomic<std::size_t> watched_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The sentence for a full watch table: it names the system limit.
std::string watch_limit_text();

}  // namespace quarn_desktop::vault
