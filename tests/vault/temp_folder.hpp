#pragma once
// A real temporary folder for vault tests, removed with everything in it.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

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
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    for (std::size_t at = target.find('/');; at = target.find('/', at + 1)) {
      if (::mkdirat(fd, target.substr(0, at).c_str(), 0755) != 0) {
        ::close(fd);
        throw std::runtime_error("mkdirat failed");
      }
      if (at == std::string::npos) break;
    }
    ::close(fd);
    link(rel, target);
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

  std::filesystem::path path_;
};

}  // namespace quarn_desktop::vault::testing
