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
// A folder created or moved in may hold entries made before its watch
// existed: when the scan of it finds any (other than one named ".quarn"), one
// report of kind Create naming that folder follows the scan, and stands for
// all of them.
//
// A scan opens each folder by its name from its parent's descriptor, never
// through a link, keeping a bounded number of folders open, and watches it
// through its descriptor, so a tree deeper than the system's limit on a path
// is watched whole, in time and memory linear in its folders. A folder that
// cannot be watched for another reason than being gone (or no folder any
// more) is reported as an error naming it; the watch goes on without it.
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
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/support/unique_fd.hpp"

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
  struct Node;   // a watched folder: its name, the folder above it, the folders below
  struct Frame;  // a folder a scan is in
  struct Scan;

  TreeWatcher(int inotify_fd, int wake_fd, WatchHandler handler, AddWatchFn add_watch);
  void run();
  void process(const char* buffer, std::size_t length);
  // Adds watches for the folder `name` below `above`, opened as `dir` (the
  // root itself when `above` is null), and for every folder below it. With
  // `report_found`, entries found below it are reported (see above). Fails
  // only on ENOSPC: at once, or with `rescan` (the scan after an overflow,
  // which marks every watch it meets) at the end of the whole walk.
  std::expected<void, std::string> add_tree(Node* above, std::string name, support::UniqueFd dir,
                                            bool report_found, bool rescan);
  // Watches the folder `name` below `above`, open as `dir`, and lists it,
  // unless it cannot be watched or was met already in this scan.
  void enter(Scan& scan, Node* above, std::string name, support::UniqueFd dir);
  // Lists the folder of `node`, open as `dir`: the scan's new top frame.
  void push_frame(Scan& scan, Node* node, support::UniqueFd dir);
  // Back from the finished top frame to the nearest one with folders left.
  void climb(Scan& scan);
  // After an overflow: matches the watches with the tree, then reports.
  void rescan();
  // Records `wd` as the watch of `name` below `above`, moving it there if it
  // was met elsewhere before this scan. Null when this scan met it already.
  Node* attach(Node* above, std::string name, int wd, std::uint64_t scan);
  // Removes the folders named `name` below `node`, with everything below them.
  void drop_children(Node* node, std::string_view name);
  void drop_tree(std::unique_ptr<Node> top);
  // The watch of `node` has ended: it goes once no watched folder hangs
  // below it, and so do the unwatched folders above it.
  void forget(Node* node);
  // Removes `node`, which has no folders below, from the one above; returns that.
  Node* detach(Node* node);
  // The path of `name` below `node`, from the root ("" for the root itself).
  std::string rel_path(const Node* node, std::string_view name) const;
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
  int root_fd_ = -1;  // the root folder (path-only): folders made or moved in later are opened below it
  std::vector<std::string> early_errors_;  // found by watch(), reported by the thread
  bool in_thread_ = false;                 // set by the thread when it starts
  // Touched by watch() before the thread starts, then only by the thread.
  std::unique_ptr<Node> root_node_;
  std::unordered_map<int, Node*> folders_;  // watch descriptor -> its folder
  std::uint64_t scans_ = 0;                 // the scans so far, each marking the folders it meets
  std::atomic<std::size_t> watched_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The sentence for a full watch table: it names the system limit.
std::string watch_limit_text();

}  // namespace quarn_desktop::vault
