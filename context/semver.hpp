#pragma once
// Semantic versions: MAJOR.MINOR.PATCH[-PRE][+BUILD].
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn_desktop::context {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers joined by ".", empty when none
  std::string build;  // build metadata, empty when none
  bool operator==(const SemVer&) const = default;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace quarn_desktop::context
