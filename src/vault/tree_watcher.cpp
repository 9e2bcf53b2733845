#include "src/vault/tree_watcher.hpp"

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

std::string join_rel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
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

void TreeWatcher::note_folder(int wd, const std::string& rel) {
  auto found = folders_.find(wd);
  if (found == folders_.end()) {
    folders_.emplace(wd, paths_.emplace(rel, wd).first);
  } else if (found->second->first != rel) {
    // The same folder under another path (moved unseen, or a mount showing
    // it twice): the last path found is the one reported.
    paths_.erase(found->second);
    found->second = paths_.emplace(rel, wd).first;
  }
  watched_.store(folders_.size());
}

void TreeWatcher::forget(int wd) {
  auto found = folders_.find(wd);
  if (found == folders_.end()) return;
  paths_.erase(found->second);
  folders_.erase(found);
  watched_.store(folders_.size());
}

std::expected<void, std::string> TreeWatcher::watch(const std::string& root) {
  root_ = root;
  int wd = add_watch_(fd_, root_.c_str(), kChangeMask);
  if (wd < 0) {
    int err = errno;
    return std::unexpected(err == ENOSPC ? watch_limit_text() : support::os_error_text(err));
  }
  note_folder(wd, "");
  // The folders below are opened from the root's descriptor, one name at a
  // time where the path is long, so no depth is out of reach.
  root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) return std::unexpected(support::last_os_error_text());
  if (auto r = add_tree("", false); !r) return r;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(support::os_error_text(e.code().value()));
  }
  return {};
}

std::expected<void, std::string> TreeWatcher::add_tree(const std::string& top, bool report_found,
                                                       std::unordered_set<int>* seen) {
  bool full = false;
  // Explicit stack: no recursion, however deep the tree.
  std::vector<std::string> pending{top};
  while (!pending.empty() && !stopping_.load()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    bool is_root = rel.empty();
    // Never through a link below the root, even one swapped in since the watch.
    UniqueFd dir(is_root ? ::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : open_beneath(root_fd_, rel, O_RDONLY | O_DIRECTORY));
    if (!dir) {
      if (!nothing_to_watch(errno)) unwatched(cannot_watch_text(rel, errno));
      continue;
    }
    if (!is_root) {
      // The root itself was added by watch(); every folder below it here,
      // through the descriptor just opened, whatever its depth. A folder
      // watched already gives its descriptor again, and no event.
      std::string path = "/proc/self/fd/" + std::to_string(dir.get());
      int wd = add_watch_(fd_, path.c_str(), kChangeMask);
      if (wd >= 0) {
        note_folder(wd, rel);
        if (seen != nullptr) seen->insert(wd);
      } else if (errno != ENOSPC) {
        // The folder is open: whatever the failure, it is not that it is gone.
        unwatched(cannot_watch_text(rel, errno));
        continue;
      } else if (seen == nullptr) {
        return std::unexpected(watch_limit_text());
      } else {
        // The scan after an overflow goes on: the folders below may hold
        // watches already, which must be found under their paths of now.
        full = true;
      }
    }
    int dfd = dir.release();
    DIR* listing = ::fdopendir(dfd);
    if (listing == nullptr) {
      int err = errno;
      ::close(dfd);
      unwatched(cannot_watch_text(rel, err));
      continue;
    }
    while (dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string child = join_rel(rel, entry->d_name);
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir && std::strcmp(entry->d_name, kOwnFolder) != 0) pending.push_back(child);
      // Files made in a new folder before its watch existed are reported here.
      if (report_found) report(ChangeKind::Create, {full_path(child)});
    }
    ::closedir(listing);
  }
  if (full) return std::unexpected(watch_limit_text());
  return {};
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
  std::unordered_set<int> seen;
  seen.reserve(folders_.size());
  std::optional<std::string> error;
  // The root by its path again (a link there followed): the same descriptor
  // while it is the same folder.
  int root_wd = add_watch_(fd_, root_.c_str(), kChangeMask);
  if (root_wd >= 0) {
    note_folder(root_wd, "");
    seen.insert(root_wd);
    // The folders below are scanned from the root of now, too.
    if (int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::close(root_fd_);
      root_fd_ = fd;
    }
  } else if (errno == ENOSPC) {
    error = watch_limit_text();
  }
  if (auto r = add_tree("", false, &seen); !r) error = r.error();
  if (stopping_.load()) return;  // the walk was cut short: nothing is known unseen
  // What the walk did not meet has left the tree (or died with its folder,
  // its IN_IGNORED maybe lost with the overflow). Only these few are removed,
  // so only they queue an IN_IGNORED, read later and skipped. Without a root
  // watch of now, the one held stays.
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (seen.contains(it->first) || (root_wd < 0 && it->second->first.empty())) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_, it->first);
    paths_.erase(it->second);
    it = folders_.erase(it);
  }
  watched_.store(folders_.size());
  if (error) report_error(std::move(*error));
  // Last: every change the watches missed was made before this report, so
  // whoever lists the tree again on it sees them all.
  report(ChangeKind::Other, {});
}

void TreeWatcher::drop_tree(const std::string& rel) {
  if (rel.empty()) return;  // never the root: its own watch ends it
  auto drop = [this](PathIndex::iterator first, PathIndex::iterator last) {
    while (first != last) {
      ::inotify_rm_watch(fd_, first->second);
      folders_.erase(first->second);
      first = paths_.erase(first);
    }
  };
  // The folder itself, then everything below it: [rel + "/", rel + "0").
  auto [own, own_end] = paths_.equal_range(std::string_view(rel));
  drop(own, own_end);
  drop(paths_.lower_bound(std::string_view(rel + "/")), paths_.lower_bound(std::string_view(rel + "0")));
  watched_.store(folders_.size());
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
    if (ev->mask & IN_IGNORED) {
      forget(ev->wd);
      continue;
    }
    std::string rel = it->second->first;
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A subfolder's parent reports the same change; only the root's own
      // removal or move has no parent here to tell.
      if (rel.empty()) report(kind_of(ev->mask), {full_path(rel)});
      continue;
    }
    std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
    std::string child = name.empty() ? rel : join_rel(rel, name);
    bool folder = (ev->mask & IN_ISDIR) != 0;
    if (folder && (ev->mask & IN_MOVED_FROM)) drop_tree(child);
    report(kind_of(ev->mask), {full_path(child)});
    if (folder && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty() && name != kOwnFolder) {
      if (auto r = add_tree(child, true); !r) report_error(r.error());
    }
  }
}

}  // namespace quarn_desktop::vault
