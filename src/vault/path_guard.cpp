#include "src/vault/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "src/support/os_error.hpp"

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

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::expected<std::string, std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(support::last_os_error_text());
  std::string out(resolved);
  std::free(resolved);
  return out;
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

std::expected<VaultTarget, std::string> resolve_vault_target(std::string_view root, std::string_view path) {
  if (!is_safe_vault_path(path)) return std::unexpected("Refusing an unsafe path: " + std::string(path));
  const auto segments = split_segments(path);

  auto base = canonical(std::string(root));
  if (!base) return std::unexpected("Cannot open that folder: " + base.error());

  std::string current = *base;
  for (auto segment : segments) {
    if (current.back() != '/') current += '/';
    current.append(segment);
  }

  // Walk up to the deepest part that exists; everything below it is missing.
  std::deque<std::string> missing;
  for (;;) {
    struct stat st;
    if (::stat(current.c_str(), &st) == 0) break;
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash + 1 == current.size()) {
      return std::unexpected(outside_folder_message(path));
    }
    missing.push_front(current.substr(slash + 1));
    current.resize(slash == 0 ? 1 : slash);
  }

  auto existing = canonical(current);
  if (!existing) return std::unexpected("Cannot resolve that path: " + existing.error());
  if (!lies_inside(*base, *existing)) return std::unexpected(outside_folder_message(path));

  std::string target = *existing;
  for (const auto& name : missing) {
    if (target.back() != '/') target += '/';
    target += name;
  }
  return VaultTarget{std::move(*base), std::move(target)};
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
  auto fail = [&](int err) { return std::unexpected(std::string(failure_lead) + support::os_error_text(err)); };
  if (!lies_inside(base, folder)) return std::unexpected(outside_folder_message(path));

  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno);
  if (!fd_lies_inside(dir.get(), base)) return std::unexpected(outside_folder_message(path));

  // The names below base, as the guard produced them: plain names only.
  std::filesystem::path rest = folder.lexically_relative(base);
  for (const auto& part : rest) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(outside_folder_message(path));
    int made = ::mkdirat(dir.get(), name.c_str(), 0777) == 0 ? 0 : errno;
    if (made != 0 && made != EEXIST) return fail(made);
    // Links are followed (a link that stays inside is fine) and the result
    // checked, so nothing is ever created in a folder outside base.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) return fail(made == EEXIST && errno == ENOTDIR ? EEXIST : errno);  // a file in the way
    if (!fd_lies_inside(next.get(), base)) return std::unexpected(outside_folder_message(path));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace quarn_desktop::vault
