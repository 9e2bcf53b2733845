#pragma once
#include <string>
#include <string_view>

namespace quarn_desktop::support {

// A glob over whole labels: "*" matches any run of characters (none
// included); everything else matches itself, case-sensitively.
class LabelGlob {
 public:
  explicit LabelGlob(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

}  // namespace quarn_desktop::support
