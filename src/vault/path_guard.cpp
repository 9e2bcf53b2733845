#include "src/vault/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "src/support/os_error.hpp"
#include "src/vault/open_beneath.hpp"

namespace quarn_desktop::vault {
namespace {

constexpr std::size_t kMaxPathBytes = 4000;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_safe_vault_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// As many links as the system follows in one lookup.
constexpr int kMaxLinks = 40;
// descend()'s answer for a walk that ended outside the vault.
constexpr int kOutside = -1;
// Folders found gone again right after they were made, before giving up.
constexpr int kRemakes = 8;

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string join_names(const std::vector<std::string>& names, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out += '/';
    out += names[i];
  }
  return out;
}

// The target of the link `name` in `dir`; -1 with errno set on failure.
int read_link(int dir, const char* name, std::string& target) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
  if (n < 0) return -1;
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return -1;
  }
  target.assign(buffer, static_cast<std::size_t>(n));
  return 0;
}

}  // namespace

std::string outside_folder_message(std::string_view path) {
  return "Refusing a path outside the folder: " + std::string(path);
}

bool lies_inside(const std::filesystem::path& base, const std::filesystem::path& candidate) {
  const std::string& b = base.native();
  const std::string& c = candidate.native();
  if (b == "/") return !c.empty() && c.front() == '/';
  if (c.size() < b.size() || c.compare(0, b.size(), b) != 0) return false;
  return c.size() == b.size() || c[b.size()] == '/';
}

std::expected<std::filesystem::path, std::string> real_path_of_fd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(support::last_os_error_text());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool fd_lies_inside(int fd, const std::filesystem::path& base) {
  auto real = real_path_of_fd(fd);
  return real.has_value() && lies_inside(base, *real);
}

std::expected<VaultWalk, std::string> VaultWalk::open_base(int raw, std::string text) {
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(support::last_os_error_text());
  if (text.empty()) {
    auto real = real_path_of_fd(fd.get());
    if (!real) return std::unexpected(std::move(real.error()));
    text = real->native();
  }
  VaultWalk walk;
  walk.base_ = std::move(fd);
  walk.base_text_ = std::move(text);
  for (auto& name : split_segments(walk.base_text_)) {
    if (!name.empty()) walk.base_names_.push_back(std::move(name));
  }
  walk.base_depth_ = walk.base_names_.size();
  walk.base_is_folder_ = S_ISDIR(st.st_mode);
  walk.base_device_ = st.st_dev;
  walk.base_inode_ = st.st_ino;
  walk.stand_at_base();
  return walk;
}

std::expected<VaultWalk, std::string> VaultWalk::resolve(std::string_view root, std::string_view path) {
  if (!is_safe_vault_path(path)) return std::unexpected("Refusing an unsafe path: " + std::string(path));
  // The root alone is resolved as a text, once; its canonical path is the
  // one the system holds for the folder opened.
  int fd = ::open(std::string(root).c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Cannot open that folder: " + support::last_os_error_text());
  auto walk = open_base(fd);
  if (!walk) return std::unexpected("Cannot open that folder: " + walk.error());
  if (auto walked = walk->walk(split_segments(path), path); !walked) return std::unexpected(walked.error());
  return walk;
}

std::expected<VaultWalk, std::string> VaultWalk::revisit(const VaultTarget& target, std::string_view path,
                                                         bool follow_last) {
  int fd = ::open(target.base.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Cannot open that folder: " + support::last_os_error_text());
  auto walk = open_base(fd, target.base.native());
  if (!walk) return std::unexpected("Cannot open that folder: " + walk.error());
  // The folder's text re-pointed elsewhere since the guard looked.
  if (walk->base_device_ != target.base_device || walk->base_inode_ != target.base_inode) {
    return std::unexpected(outside_folder_message(path));
  }
  if (auto walked = walk->walk(target.names, path, follow_last); !walked) return std::unexpected(walked.error());
  return walk;
}

std::expected<VaultWalk, std::string> VaultWalk::at_base() const {
  int fd = ::fcntl(base_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(support::last_os_error_text());
  VaultWalk walk;
  walk.base_.reset(fd);
  walk.base_text_ = base_text_;
  walk.base_names_ = base_names_;
  walk.base_depth_ = base_depth_;
  walk.base_is_folder_ = base_is_folder_;
  walk.base_device_ = base_device_;
  walk.base_inode_ = base_inode_;
  walk.stand_at_base();
  return walk;
}

std::expected<VaultWalk, std::string> VaultWalk::resolve_below(std::string_view path) const {
  if (!is_safe_vault_path(path)) return std::unexpected("Refusing an unsafe path: " + std::string(path));
  auto walk = at_base();
  if (!walk) return std::unexpected("Cannot open that folder: " + walk.error());
  if (auto walked = walk->walk(split_segments(path), path); !walked) return std::unexpected(walked.error());
  return walk;
}

void VaultWalk::stand_at_base() {
  pos_ = base_names_;
  ids_.assign(base_depth_, FolderId{});
  if (!ids_.empty()) ids_.back() = {base_device_, base_inode_, true};
}

VaultTarget VaultWalk::target() const {
  VaultTarget out;
  out.base = base_text_;
  out.names.assign(pos_.begin() + static_cast<std::ptrdiff_t>(std::min(base_depth_, pos_.size())), pos_.end());
  out.names.insert(out.names.end(), rest_.begin(), rest_.end());
  std::string text = base_text_;
  for (const auto& name : out.names) {
    if (text.back() != '/') text += '/';
    text += name;
  }
  out.target = std::move(text);
  out.base_device = base_device_;
  out.base_inode = base_inode_;
  return out;
}

bool VaultWalk::inside() const {
  return pos_.size() >= base_depth_ && std::equal(base_names_.begin(), base_names_.end(), pos_.begin());
}

int VaultWalk::folder() {
  if (cur_) return cur_.get();
  if (inside()) {
    from_top_ = false;
    if (pos_.size() == base_depth_) return base_.get();
    reopen(base_.get(), base_depth_);
    return cur_.get();
  }
  // A link led above the vault folder; where it leads is looked at from "/".
  from_top_ = true;
  if (!top_) {
    top_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top_) return -1;
  }
  if (pos_.empty()) return top_.get();
  reopen(top_.get(), 0);
  return cur_.get();
}

// Opens the folder the walk stands in again by its names below `root` (the
// vault folder, or "/"), which is `root_depth` names down from "/"; on
// failure cur_ stays closed, errno set. The first time in a walk this is one
// lookup of the whole path. Later, when folders just above it have no known
// identity (the walk passed them in one lookup), they are opened one name at
// a time from the nearest known one and recorded: a link that climbs into
// them again and again then costs a step per "..", not the whole path.
void VaultWalk::reopen(int root, std::size_t root_depth) {
  const std::size_t depth = pos_.size();
  std::size_t from = depth - 1;
  while (from > root_depth && !ids_[from - 1].known) --from;
  if (!looked_up_ || depth - from < 2) {
    looked_up_ = true;
    cur_.reset(open_beneath(root, join_names(pos_, root_depth, depth), O_PATH | O_DIRECTORY));
    return;
  }
  UniqueFd held;
  if (from > root_depth) {
    held.reset(open_beneath(root, join_names(pos_, root_depth, from), O_PATH | O_DIRECTORY));
    if (!held) return;
  }
  for (std::size_t level = from; level < depth; ++level) {
    UniqueFd next(open_beneath(held ? held.get() : root, pos_[level], O_PATH | O_DIRECTORY));
    struct stat st;
    if (!next || ::fstat(next.get(), &st) != 0) return;
    ids_[level] = {st.st_dev, st.st_ino, true};
    held = std::move(next);
  }
  cur_ = std::move(held);
}

// A ".." in a link's target. The folder above is opened from the one the
// walk holds and taken only when it is the very folder the walk found at
// that name on its way down; if the walk's folder was moved elsewhere since,
// the one above it now is another. Otherwise, and where no identity is known
// (above the vault folder, or passed in one lookup), it is opened again by
// names when needed. At the vault folder's own level the walk holds it.
void VaultWalk::climb() {
  if (pos_.empty()) return;  // ".." of "/" is "/"
  pos_.pop_back();
  ids_.pop_back();
  UniqueFd up;
  if (cur_ && !ids_.empty() && ids_.back().known && !(pos_.size() == base_depth_ && inside())) {
    up.reset(::openat(cur_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (up && (::fstat(up.get(), &st) != 0 || st.st_dev != ids_.back().device || st.st_ino != ids_.back().inode)) {
      up.reset();
    }
  }
  cur_ = std::move(up);
}

void VaultWalk::settle() {
  // Back inside after a detour through "/": what the commands act on is
  // opened from the vault folder, by the names the walk found.
  if (from_top_) cur_.reset();
}

std::expected<void, std::string> VaultWalk::walk(const std::vector<std::string>& names, std::string_view path,
                                                 bool follow_last) {
  if (!base_is_folder_) {
    rest_ = names;
    missing_ = ENOTDIR;
    return {};
  }
  int err = descend(names, false, follow_last);
  if (err == kOutside || (err == 0 && !inside())) return std::unexpected(outside_folder_message(path));
  if (err != 0) return std::unexpected("Cannot resolve that path: " + support::os_error_text(err));
  settle();
  return {};
}

// Follows `names` (plain names) from where the walk stands, one at a time,
// following links as the system would. Without `create` it stops at the
// first name that is missing, or that is no folder while names follow it,
// and leaves that name and those after it in rest_. With `create` every name
// is a folder, made when missing (inside the vault only). Without
// `follow_last` a link at the last name is a name like any file. Returns 0,
// an errno, or kOutside.
int VaultWalk::descend(const std::vector<std::string>& names, bool create, bool follow_last) {
  rest_.clear();
  missing_ = 0;
  if (names.empty()) return 0;

  // The folders on the way in one lookup, when none is missing and no link
  // lies on the way: the common case, and a cheap one however deep.
  std::size_t start = 0;
  const std::size_t folders = create ? names.size() : names.size() - 1;
  if (folders > 0) {
    if (int dir = folder(); dir >= 0) {
      UniqueFd fd(open_beneath(dir, join_names(names, 0, folders), O_PATH | O_DIRECTORY));
      if (fd) {
        pos_.insert(pos_.end(), names.begin(), names.begin() + static_cast<std::ptrdiff_t>(folders));
        ids_.resize(pos_.size());
        cur_ = std::move(fd);
        start = folders;
      }
    }
  }

  struct Item {
    std::string name;
    bool top;  // a name of `names`, not one out of a link
  };
  std::deque<Item> pending;
  for (std::size_t i = start; i < names.size(); ++i) pending.push_back({names[i], true});
  // Where the walk stood before the link of `names` that it follows now.
  std::vector<std::string> before_link;
  std::vector<FolderId> before_ids;
  bool before_from_top = false;
  std::string link_name;
  int remakes = 0;

  auto stop = [&](std::string first, int why) {
    rest_.push_back(std::move(first));
    for (auto& item : pending) {
      if (item.top) rest_.push_back(std::move(item.name));
    }
    missing_ = why;
    return 0;
  };

  while (!pending.empty()) {
    Item item = std::move(pending.front());
    pending.pop_front();
    if (!item.top) {
      if (item.name.empty() || item.name == ".") continue;
      if (item.name == "..") {
        climb();
        continue;
      }
    }
    int dir = folder();
    if (dir < 0) return errno;
    struct stat st;
    if (::fstatat(dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a name that is not there is missing; any other failure is an error.
      int err = errno;
      if (err != ENOENT) return err;
      if (!item.top) {
        // A dangling link: the name that led to it counts as missing.
        if (create) return ENOENT;
        pos_ = std::move(before_link);
        ids_ = std::move(before_ids);
        from_top_ = before_from_top;
        cur_.reset();
        return stop(std::move(link_name), ENOENT);
      }
      if (!create) return stop(std::move(item.name), ENOENT);
      if (!inside()) return kOutside;
      if (::mkdirat(dir, item.name.c_str(), 0777) != 0) {
        if (errno != EEXIST) return errno;
        if (++remakes > kRemakes) return EEXIST;
      }
      pending.push_front(std::move(item));  // looked at again: a folder now, or what else came
      continue;
    }
    // A name of `names` comes after every name out of a link: none waits
    // after the last one.
    bool last = item.top && pending.empty();
    if (S_ISLNK(st.st_mode) && !(last && !follow_last)) {
      if (++links_ > kMaxLinks) return ELOOP;
      std::string target;
      if (read_link(dir, item.name.c_str(), target) != 0) return errno;
      if (item.top) {
        before_link = pos_;
        before_ids = ids_;
        before_from_top = from_top_;
        link_name = item.name;
      }
      std::string_view rel = target;
      if (rel.starts_with('/')) {
        pos_.clear();
        ids_.clear();
        cur_.reset();
        rel.remove_prefix(1);
      }
      // The link's names come first, in their order.
      auto parts = split_segments(rel);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front({std::move(*it), false});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The folder left is known again from below by what the walk holds,
      // when it came there in one lookup.
      if (!ids_.empty() && !ids_.back().known) {
        struct stat here;
        if (::fstat(dir, &here) == 0) ids_.back() = {here.st_dev, here.st_ino, true};
      }
      UniqueFd next(::openat(dir, item.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return errno;
      cur_ = std::move(next);
      pos_.push_back(std::move(item.name));
      ids_.push_back({st.st_dev, st.st_ino, true});
      continue;
    }
    // No folder: the target itself, or something in the way of a folder.
    bool more = !pending.empty();
    if (more && !pending.front().top) return ENOTDIR;  // inside a link's target, as the system says
    if (create) return EEXIST;
    return stop(std::move(item.name), more ? ENOTDIR : 0);
  }
  return 0;
}

std::expected<void, std::string> VaultWalk::step_up(std::string_view path) {
  if (!rest_.empty()) return {};
  if (pos_.size() <= base_depth_) return std::unexpected(outside_folder_message(path));
  rest_.push_back(std::move(pos_.back()));
  pos_.pop_back();
  ids_.pop_back();
  cur_.reset();
  missing_ = 0;
  return {};
}

std::expected<void, std::string> VaultWalk::enter_folders(const std::vector<std::string>& names,
                                                          std::string_view path, std::string_view lead) {
  int err = descend(names, true);
  if (err == kOutside || (err == 0 && !inside())) return std::unexpected(outside_folder_message(path));
  if (err != 0) return std::unexpected(std::string(lead) + support::os_error_text(err));
  settle();
  return {};
}

std::expected<void, std::string> VaultWalk::make_folders(std::string_view path, std::string_view lead) {
  if (!base_is_folder_) return std::unexpected(std::string(lead) + support::os_error_text(ENOTDIR));
  if (rest_.size() <= 1) return {};
  std::string last = std::move(rest_.back());
  rest_.pop_back();
  std::vector<std::string> folders = std::move(rest_);
  if (auto entered = enter_folders(folders, path, lead); !entered) return entered;
  rest_.assign(1, std::move(last));
  missing_ = 0;
  return {};
}

std::expected<UniqueFd, std::string> VaultWalk::open_folder(std::string_view lead) {
  int dir = folder();
  if (dir < 0) return std::unexpected(std::string(lead) + support::last_os_error_text());
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(lead) + support::last_os_error_text());
  return fd;
}

std::expected<VaultTarget, std::string> resolve_vault_target(std::string_view root, std::string_view path) {
  auto walk = VaultWalk::resolve(root, path);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return walk->target();
}

std::expected<std::filesystem::path, std::string> resolve_vault_path(std::string_view root, std::string_view path) {
  auto resolved = resolve_vault_target(root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->target);
}

std::expected<void, std::string> make_folder_error(const std::expected<void, std::string>& outcome) {
  if (outcome) return {};
  return std::unexpected("Cannot make that folder: " + outcome.error());
}

std::expected<void, std::string> put_back_error(const std::expected<void, std::string>& outcome) {
  if (outcome) return {};
  return std::unexpected("Cannot put that file back: " + outcome.error());
}

std::expected<UniqueFd, std::string> open_folder_inside(const std::filesystem::path& base,
                                                        const std::filesystem::path& folder,
                                                        std::string_view path, std::string_view failure_lead) {
  if (!lies_inside(base, folder)) return std::unexpected(outside_folder_message(path));
  int fd = ::open(base.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(failure_lead) + support::last_os_error_text());
  auto walk = VaultWalk::open_base(fd);
  if (!walk) return std::unexpected(std::string(failure_lead) + walk.error());
  // The folder's text re-pointed elsewhere since it was resolved.
  if (walk->base_text_ != base.native()) return std::unexpected(outside_folder_message(path));
  // The names below base, as the caller formed them: plain names only.
  std::vector<std::string> names;
  for (const auto& part : folder.lexically_relative(base)) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(outside_folder_message(path));
    names.push_back(name);
  }
  if (auto entered = walk->enter_folders(names, path, failure_lead); !entered) return std::unexpected(entered.error());
  return walk->open_folder(failure_lead);
}

}  // namespace quarn_desktop::vault
