#pragma once
// A real temporary folder for vault tests, removed with everything in it.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_desktop::vault::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-vault-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempFolder() {
    // Relative to open folders, so trees deeper than PATH_MAX go too.
    int parent = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      remove_at(parent, path_.filename().c_str());
      ::close(parent);
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `bytes` at `rel`, creating the folders above it.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write failed: " + p.string());
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // A symbolic link at `rel` pointing at `target` (as given: absolute or relative).
  std::filesystem::path link(std::string_view rel, const std::filesystem::path& target) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }
  // A link at `rel` to a folder that exists but whose resolved path is longer
  // than one path may be: lookups through it work, resolving it fails.
  void link_to_overlong_folder(std::string_view rel) const {
    std::string target;
    while (target.size() < 3850) target += (target.empty() ? "" : "/") + std::string(200, 'd');
    target += "/" + std::string(4090 - target.size() - 1, 'e');  // a link holds up to 4095 bytes
    mkdir_at(target);
    link(rel, target);
  }
  // The same past the system's limit on a path: made, written and read one
  // name at a time from the folder, as a shell's `mkdir -p` cannot.
  void mkdir_at(std::string_view rel) const { close_checked(open_folders(rel, rel.size(), true)); }
  void write_at(std::string_view rel, std::string_view bytes) const {
    std::size_t slash = rel.rfind('/');
    int dir = open_folders(rel, slash == std::string_view::npos ? 0 : slash, true);
    std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(dir);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write failed: " + std::string(rel));
    }
    ::close(fd);
  }
  // Folders of 99-byte names below `rel` ("" for the top) until the last
  // one's own path is past the system's limit of 4,096 bytes on a path;
  // returns them below `rel`, joined by "/".
  std::string mkdir_past_path_limit(std::string_view rel = "") const {
    std::string below;
    const std::size_t above = str().size() + 1 + (rel.empty() ? 0 : rel.size() + 1);
    for (int level = 0; above + below.size() <= 4096; ++level) {
      std::string name = "level-" + std::to_string(level) + "-";
      name.resize(99, 'd');
      below += (below.empty() ? "" : "/") + name;
    }
    mkdir_at((rel.empty() ? "" : std::string(rel) + "/") + below);
    return below;
  }
  // The file's bytes; "<missing>" when it cannot be opened.
  std::string read_at(std::string_view rel) const {
    std::size_t slash = rel.rfind('/');
    int dir = open_folders(rel, slash == std::string_view::npos ? 0 : slash, false);
    if (dir < 0) return "<missing>";
    std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) return "<missing>";
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
  // The names in the folder `rel` ("" for the top), sorted.
  std::vector<std::string> names_at(std::string_view rel) const {
    int dir = open_folders(rel, rel.size(), false);
    std::vector<std::string> out;
    DIR* listing = dir < 0 ? nullptr : ::fdopendir(dir);
    if (listing == nullptr) return out;
    while (dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(listing);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string read(std::string_view rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(std::string_view rel) const {
    struct stat st;
    return ::lstat((path_ / rel).c_str(), &st) == 0;
  }

 private:
  static void remove_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view child = e->d_name;
      if (child != "." && child != "..") remove_at(::dirfd(dir), e->d_name);
    }
    ::closedir(dir);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
  }

  // Opens the folders of rel[0, end) one name at a time (made when `make`);
  // -1 when one cannot be opened.
  int open_folders(std::string_view rel, std::size_t end, bool make) const {
    int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 0; dir >= 0 && start < end;) {
      std::size_t slash = std::min(rel.find('/', start), end);
      std::string name(rel.substr(start, slash - start));
      if (make && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
        ::close(dir);
        throw std::runtime_error("mkdirat failed: " + name);
      }
      int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dir);
      dir = next;
      start = slash + 1;
    }
    return dir;
  }
  static void close_checked(int fd) {
    if (fd < 0) throw std::runtime_error("open failed");
    ::close(fd);
  }

  std::filesystem::path path_;
};

}  // namespace quarn_desktop::vault::testing
