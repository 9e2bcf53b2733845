#include "src/vault/tree_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "src/support/os_error.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

// Changes only: no IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE, so reading or
// listing the tree raises nothing.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_EXCL_UNLINK;

std::string read_limit(const char* file) {
  std::ifstream in(file);
  std::string value;
  if (in >> value) return value;
  return {};
}

// Inside a user namespace the limit in force can be lower than the global
// one, so the smaller of the two is named.
std::string limit_text(const char* what, const char* setting, const char* global_file, const char* local_file) {
  auto value = read_limit(global_file);
  auto local = read_limit(local_file);
  if (!local.empty() &&
      (value.empty() || std::strtoll(local.c_str(), nullptr, 10) < std::strtoll(value.c_str(), nullptr, 10))) {
    value = local;
  }
  return "the system's limit of " + (value.empty() ? std::string() : value + " ") + what + " per user (" + setting +
         ") is reached";
}

ChangeKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return ChangeKind::Rename;
  if (mask & IN_MODIFY) return ChangeKind::Modify;
  if (mask & IN_ATTRIB) return ChangeKind::Attributes;
  return ChangeKind::Other;
}

// The vault's own folder: every change below it is discarded by the handler,
// and its trash only ever grows, so no watch is spent on it.
constexpr const char* kOwnFolder = ".quarn";

// Folders a scan keeps open below the one it started from; those further up
// are opened again on the way back.
constexpr std::size_t kOpenFolders = 16;

// A folder below one already open: by its name, never through a link.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The same to come back to a folder listed already: nothing to read.
constexpr int kBackFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `levels` folders up from `fd`, by "..": -1 with errno set on failure.
int open_up(int fd, std::size_t levels) {
  UniqueFd held;
  int at = fd;
  while (levels > 0) {
    // Well within the system's limit on one path.
    std::size_t step = std::min<std::size_t>(levels, 1000);
    std::string path = "..";
    for (std::size_t i = 1; i < step; ++i) path += "/..";
    UniqueFd next(::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return -1;
    held = std::move(next);
    at = held.get();
    levels -= step;
  }
  return held.release();
}

// A folder that is gone, or is a file or a link now, has nothing to watch;
// its parent's watch reports what became of it.
bool nothing_to_watch(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::string cannot_watch_text(const std::string& rel, int err) {
  return "Cannot watch the folder " + rel + ": " + support::os_error_text(err);
}

}  // namespace

std::string watch_limit_text() {
  return limit_text("watched folders", "fs.inotify.max_user_watches", "/proc/sys/fs/inotify/max_user_watches",
                    "/proc/sys/user/max_inotify_watches");
}

std::expected<std::unique_ptr<TreeWatcher>, std::string> TreeWatcher::create(WatchHandler handler,
                                                                             AddWatchFn add_watch) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE) {
      return std::unexpected(limit_text("folder watches", "fs.inotify.max_user_instances",
                                        "/proc/sys/fs/inotify/max_user_instances",
                                        "/proc/sys/user/max_inotify_instances"));
    }
    return std::unexpected(support::os_error_text(err));
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(support::os_error_text(err));
  }
  if (!add_watch) {
    add_watch = [](int f, const char* path, std::uint32_t mask) { return ::inotify_add_watch(f, path, mask); };
  }
  return std::unique_ptr<TreeWatcher>(new TreeWatcher(fd, wake, std::move(handler), std::move(add_watch)));
}

// A watched folder. Its children are keyed by their own names, so a folder
// moved or renamed is found by the name its parent's event gives. A folder
// whose watch has ended (wd -1) stays while folders below it are watched:
// their paths still run through it.
// Complete before the constructor and destructor: both may destroy
// root_node_ (the constructor when a later member's initialisation throws),
// and clang, unlike gcc, rejects that for an incomplete Node.
struct TreeWatcher::Node {
  Node(std::string n, Node* above, int w, std::uint64_t mark) : name(std::move(n)), parent(above), wd(w), scan(mark) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string name;  // "" for the root
  Node* parent;      // null for the root
  int wd;
  std::uint64_t scan;  // the last scan that met it
  std::unordered_multimap<std::string_view, std::unique_ptr<Node>> children;  // keyed by each one's own name
};

// Taken apart one folder at a time, never one call deeper per level: trees
// may be tens of thousands of folders deep.
TreeWatcher::Node::~Node() {
  std::vector<std::unique_ptr<Node>> below;
  auto take = [&below](Node& node) {
    for (auto& entry : node.children) below.push_back(std::move(entry.second));
    node.children.clear();
  };
  take(*this);
  while (!below.empty()) {
    auto node = std::move(below.back());
    below.pop_back();
    take(*node);
  }
}

TreeWatcher::TreeWatcher(int inotify_fd, int wake_fd, WatchHandler handler, AddWatchFn add_watch)
    : fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)), add_watch_(std::move(add_watch)) {}

TreeWatcher::~TreeWatcher() {
  stopping_.store(true);
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(fd_);
  ::close(wake_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
  // Last: releasing the handler closes whatever channel it feeds.
  handler_ = nullptr;
}

// A folder the scan is in: its watch, and the folders found in it that are
// still to be scanned. Its descriptor is closed once it is more than
// kOpenFolders above the folder the scan is in, its identity kept instead.
struct TreeWatcher::Frame {
  Node* node;
  UniqueFd fd;
  dev_t dev;
  ino_t ino;
  std::vector<std::string> folders;
  std::size_t next = 0;

  bool done() const { return next == folders.size(); }
  bool is(int other) const {
    struct stat st {};
    return ::fstat(other, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
};

// A folder's entries are read this many bytes at a time.
constexpr std::size_t kListingBuffer = 32 * 1024;

struct TreeWatcher::Scan {
  std::uint64_t mark;
  bool report_found;
  bool rescan;
  std::vector<Frame> frames;  // the folder the scan started from first
  std::size_t found = 0;      // entries found, those named ".quarn" left out
  bool full = false;          // a watch refused for a full table, in a rescan
  std::optional<std::string> failed;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kListingBuffer);
};

std::string TreeWatcher::rel_path(const Node* node, std::string_view name) const {
  std::vector<const Node*> chain;
  std::size_t size = name.size();
  for (const Node* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
    chain.push_back(n);
    size += n->name.size() + 1;
  }
  std::string rel;
  rel.reserve(size);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!rel.empty()) rel += '/';
    rel += (*it)->name;
  }
  if (!name.empty()) {
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  return rel;
}

std::string TreeWatcher::full_path(const std::string& rel) const {
  return rel.empty() ? root_ : root_ + "/" + rel;
}

void TreeWatcher::report(ChangeKind kind, std::vector<std::string> paths) {
  if (!handler_) return;
  WatchReport r;
  r.event.kind = kind;
  r.event.paths = std::move(paths);
  handler_(r);
}

void TreeWatcher::report_error(std::string text) {
  if (!handler_) return;
  WatchReport r;
  r.error = std::move(text);
  handler_(r);
}

TreeWatcher::Node* TreeWatcher::attach(Node* above, std::string name, int wd, std::uint64_t scan) {
  if (auto found = folders_.find(wd); found != folders_.end()) {
    Node* node = found->second;
    // Met twice in one scan: a mount showing it again, or moved while the
    // scan ran (its events follow). Entered once, so a mount of a folder
    // inside itself cannot hold the scan for ever.
    if (node->scan == scan) return nullptr;
    node->scan = scan;
    if (node->parent != above || node->name != name) {
      // Moved unseen: it takes the folders below along, and those that are
      // still there are met below it next. Every folder above `above` was
      // marked by this scan, so this one is none of them.
      auto& siblings = node->parent->children;
      auto [first, last] = siblings.equal_range(node->name);
      auto handle =
          siblings.extract(std::find_if(first, last, [node](const auto& entry) { return entry.second.get() == node; }));
      node->name = std::move(name);
      node->parent = above;
      handle.key() = node->name;
      above->children.insert(std::move(handle));
    }
    return node;
  }
  auto owned = std::make_unique<Node>(std::move(name), above, wd, scan);
  Node* node = owned.get();
  above->children.emplace(std::string_view(node->name), std::move(owned));
  if (wd >= 0) {
    folders_.emplace(wd, node);
    watched_.store(folders_.size());
  }
  return node;
}

void TreeWatcher::drop_tree(std::unique_ptr<Node> top) {
  std::vector<std::unique_ptr<Node>> below;
  below.push_back(std::move(top));
  while (!below.empty()) {
    auto node = std::move(below.back());
    below.pop_back();
    if (node->wd >= 0) {
      ::inotify_rm_watch(fd_, node->wd);
      folders_.erase(node->wd);
    }
    for (auto& entry : node->children) below.push_back(std::move(entry.second));
    node->children.clear();
  }
  watched_.store(folders_.size());
}

void TreeWatcher::drop_children(Node* node, std::string_view name) {
  auto [first, last] = node->children.equal_range(name);
  std::vector<std::unique_ptr<Node>> gone;
  for (auto it = first; it != last; ++it) gone.push_back(std::move(it->second));
  node->children.erase(first, last);
  for (auto& top : gone) drop_tree(std::move(top));
}

TreeWatcher::Node* TreeWatcher::detach(Node* node) {
  Node* above = node->parent;
  auto [first, last] = above->children.equal_range(node->name);
  above->children.erase(std::find_if(first, last, [node](const auto& entry) { return entry.second.get() == node; }));
  return above;
}

void TreeWatcher::forget(Node* node) {
  folders_.erase(node->wd);
  node->wd = -1;
  watched_.store(folders_.size());
  while (node->parent != nullptr && node->wd < 0 && node->children.empty()) node = detach(node);
}

std::expected<void, std::string> TreeWatcher::watch(const std::string& root) {
  root_ = root;
  int wd = add_watch_(fd_, root_.c_str(), kChangeMask);
  if (wd < 0) {
    int err = errno;
    return std::unexpected(err == ENOSPC ? watch_limit_text() : support::os_error_text(err));
  }
  root_node_ = std::make_unique<Node>("", nullptr, wd, 0);
  folders_.emplace(wd, root_node_.get());
  watched_.store(folders_.size());
  root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) return std::unexpected(support::last_os_error_text());
  if (auto r = add_tree(nullptr, "", UniqueFd(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false,
                        false);
      !r) {
    return r;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(support::os_error_text(e.code().value()));
  }
  return {};
}

std::expected<void, std::string> TreeWatcher::add_tree(Node* above, std::string name, UniqueFd dir,
                                                       bool report_found, bool rescan) {
  const int open_error = dir ? 0 : errno;
  Scan scan{++scans_, report_found, rescan, {}, 0, false, std::nullopt};
  // The folders above the first one are marked as met: none of them can
  // then be moved below it, whatever the scan finds there.
  for (Node* n = above; n != nullptr; n = n->parent) n->scan = scan.mark;
  std::string top = above == nullptr ? std::string() : rel_path(above, name);
  if (!dir) {
    if (!nothing_to_watch(open_error)) unwatched(cannot_watch_text(top, open_error));
    return {};
  }
  if (above == nullptr) {
    root_node_->scan = scan.mark;  // watched by its path already
    push_frame(scan, root_node_.get(), std::move(dir));
  } else {
    enter(scan, above, std::move(name), std::move(dir));
  }
  while (!scan.frames.empty() && !scan.failed && !stopping_.load()) {
    Frame& frame = scan.frames.back();
    if (frame.done()) {
      climb(scan);
      continue;
    }
    std::string child = std::move(frame.folders[frame.next++]);
    UniqueFd fd(::openat(frame.fd.get(), child.c_str(), kFolderFlags));
    if (!fd) {
      int err = errno;
      if (!nothing_to_watch(err)) unwatched(cannot_watch_text(rel_path(frame.node, child), err));
      continue;
    }
    enter(scan, frame.node, std::move(child), std::move(fd));  // `frame` is stale from here
  }
  // Entries made before their folder's watch existed: this report comes
  // after every watch was added.
  if (scan.report_found && scan.found > 0 && !stopping_.load()) report(ChangeKind::Create, {full_path(top)});
  if (scan.failed) return std::unexpected(std::move(*scan.failed));
  if (scan.full) return std::unexpected(watch_limit_text());
  return {};
}

void TreeWatcher::enter(Scan& scan, Node* above, std::string name, UniqueFd dir) {
  // Watched through the descriptor just opened, whatever its depth. A folder
  // watched already gives its descriptor again, and no event.
  std::string path = "/proc/self/fd/" + std::to_string(dir.get());
  int wd = add_watch_(fd_, path.c_str(), kChangeMask);
  int err = errno;
  Node* node = nullptr;
  if (wd >= 0) {
    node = attach(above, std::move(name), wd, scan.mark);
    if (node == nullptr) return;
  } else if (err != ENOSPC) {
    // The folder is open: whatever the failure, it is not that it is gone.
    unwatched(cannot_watch_text(rel_path(above, name), err));
    return;
  } else if (!scan.rescan) {
    scan.failed = watch_limit_text();
    return;
  } else {
    // The scan after an overflow goes on: the folders below may hold
    // watches already, which must be found under their paths of now.
    scan.full = true;
    node = attach(above, std::move(name), -1, scan.mark);
  }
  push_frame(scan, node, std::move(dir));
}

void TreeWatcher::push_frame(Scan& scan, Node* node, UniqueFd dir) {
  // Read straight from the descriptor, which stays for opening the folders
  // below: a few calls a folder, the most of a scan's cost.
  Frame frame{node, std::move(dir), 0, 0, {}};
  for (;;) {
    ssize_t got = ::getdents64(frame.fd.get(), scan.buffer.get(), kListingBuffer);
    if (got <= 0) break;  // the end, or a failed step: what was read stays
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(scan.buffer.get() + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool own = std::strcmp(name, kOwnFolder) == 0;
      if (!own) ++scan.found;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(frame.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir && !own) frame.folders.emplace_back(name);
    }
  }
  scan.frames.push_back(std::move(frame));
  // The first folder stays open for the whole scan, the last few below it.
  // One closed is known by its identity when the scan comes back to it.
  if (std::size_t n = scan.frames.size(); n > kOpenFolders + 1) {
    Frame& above = scan.frames[n - 1 - kOpenFolders];
    struct stat st {};
    if (::fstat(above.fd.get(), &st) == 0) {
      above.dev = st.st_dev;
      above.ino = st.st_ino;
    }
    above.fd.reset();
  }
}

void TreeWatcher::climb(Scan& scan) {
  auto& frames = scan.frames;
  std::size_t from = frames.size() - 1;  // done, and open
  std::size_t to = from;
  while (to > 0 && (to == from || frames[to].done())) --to;
  if (to == 0 && frames[0].done()) {
    frames.clear();
    return;
  }
  UniqueFd up;
  if (!frames[to].fd) {
    // Up by ".." from the folder the scan stands in, taken only when it is
    // the folder met on the way down: one that moved elsewhere meanwhile
    // leads somewhere else, maybe outside the root.
    up.reset(open_up(frames[from].fd.get(), from - to));
    if (up && !frames[to].is(up.get())) up.reset();
  }
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(to) + 1, frames.end());
  if (frames[to].fd) return;
  if (up) {
    frames[to].fd = std::move(up);
    return;
  }
  // The tree changed: down again from the first folder by names, as far as
  // each is still the folder it was. Those found moved or gone are left to
  // their events (or to the end of a rescan).
  UniqueFd held;
  int at = frames[0].fd.get();
  std::size_t level = 1;
  for (; level < frames.size(); ++level) {
    UniqueFd next(::openat(at, frames[level].node->name.c_str(), kBackFlags));
    if (!next || !frames[level].is(next.get())) break;
    held = std::move(next);
    at = held.get();
  }
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(level), frames.end());
  if (level > 1) frames.back().fd = std::move(held);
}

void TreeWatcher::unwatched(std::string text) {
  // Before the thread runs, kept for it: reports come from its thread only.
  if (in_thread_) {
    report_error(std::move(text));
  } else {
    early_errors_.push_back(std::move(text));
  }
}

void TreeWatcher::rescan() {
  std::optional<std::string> error;
  Node* root = root_node_.get();
  // The root by its path again (a link there followed): the same descriptor
  // while it is the same folder.
  int root_wd = add_watch_(fd_, root_.c_str(), kChangeMask);
  if (root_wd >= 0) {
    if (root_wd != root->wd) {
      // Another folder at the root's path now: the old one's watch goes. If
      // the new one was watched below, it is the root from here on.
      if (root->wd >= 0) {
        ::inotify_rm_watch(fd_, root->wd);
        folders_.erase(root->wd);
      }
      if (auto other = folders_.find(root_wd); other != folders_.end()) {
        other->second->wd = -1;
        folders_.erase(other);
      }
      root->wd = root_wd;
      folders_.emplace(root_wd, root);
      watched_.store(folders_.size());
    }
    // The folders below are scanned from the root of now, too.
    if (int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::close(root_fd_);
      root_fd_ = fd;
    }
  } else if (errno == ENOSPC) {
    error = watch_limit_text();
  }
  if (auto r = add_tree(nullptr, "", UniqueFd(::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false,
                        true);
      !r) {
    error = r.error();
  }
  if (stopping_.load()) return;  // the walk was cut short: nothing is known unseen
  // What the walk did not meet has left the tree (or died with its folder,
  // its IN_IGNORED maybe lost with the overflow). Only these few are removed,
  // so only they queue an IN_IGNORED, read later and skipped. Without a root
  // watch of now, the one held stays. Every folder the walk met hangs below
  // one it met, so a folder not met takes only such folders with it.
  const std::uint64_t mark = scans_;
  std::vector<Node*> pending{root};
  std::vector<Node*> unwatched_met;  // in the order met: each below those before it
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    if (node->wd < 0 && node != root) unwatched_met.push_back(node);
    for (auto it = node->children.begin(); it != node->children.end();) {
      if (it->second->scan == mark) {
        pending.push_back(it->second.get());
        ++it;
      } else {
        auto gone = std::move(it->second);
        it = node->children.erase(it);
        drop_tree(std::move(gone));
      }
    }
  }
  // Met but not watchable (the table was full): kept only while a watched
  // folder hangs below.
  for (auto it = unwatched_met.rbegin(); it != unwatched_met.rend(); ++it) {
    if ((*it)->children.empty()) detach(*it);
  }
  watched_.store(folders_.size());
  if (error) report_error(std::move(*error));
  // Last: every change the watches missed was made before this report, so
  // whoever lists the tree again on it sees them all.
  report(ChangeKind::Other, {});
}

void TreeWatcher::run() {
  in_thread_ = true;
  for (auto& text : early_errors_) report_error(std::move(text));
  early_errors_.clear();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  alignas(inotify_event) char buffer[64 * 1024];
  while (!stopping_.load()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      WatchReport r;
      r.error = support::last_os_error_text();
      if (handler_) handler_(r);
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      ssize_t len = ::read(fd_, buffer, sizeof buffer);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          WatchReport r;
          r.error = support::last_os_error_text();
          if (handler_) handler_(r);
        }
        break;
      }
      process(buffer, static_cast<std::size_t>(len));
      if (stopping_.load()) return;
    }
  }
}

void TreeWatcher::process(const char* buffer, std::size_t length) {
  for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      // Changes were lost, folders may have come, gone or moved unseen: the
      // watches are matched with the tree, then one report stands for all.
      // Removing every watch and adding it again would not do: each removal
      // queues an IN_IGNORED, and a tree of more folders than the queue holds
      // would overflow it again, for ever.
      rescan();
      if (stopping_.load()) return;
      continue;
    }
    auto it = folders_.find(ev->wd);
    if (it == folders_.end()) continue;
    Node* node = it->second;
    if (ev->mask & IN_IGNORED) {
      forget(node);
      continue;
    }
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A subfolder's parent reports the same change; only the root's own
      // removal or move has no parent here to tell.
      if (node == root_node_.get()) report(kind_of(ev->mask), {root_});
      continue;
    }
    std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
    std::string rel = rel_path(node, name);
    bool folder = (ev->mask & IN_ISDIR) != 0;
    if (folder && (ev->mask & IN_MOVED_FROM) && !name.empty()) drop_children(node, name);
    report(kind_of(ev->mask), {full_path(rel)});
    if (folder && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty() && name != kOwnFolder) {
      // Opened below the root by its path: the folder it was made in is not
      // held open.
      UniqueFd dir(open_beneath(root_fd_, rel, O_RDONLY | O_DIRECTORY));
      if (auto r = add_tree(node, std::string(name), std::move(dir), true, false); !r) report_error(r.error());
    }
  }
}

}  // namespace quarn_desktop::vault
