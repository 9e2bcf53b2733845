#include "src/support/glob.hpp"

namespace quarn_desktop::support {

bool LabelGlob::matches(std::string_view label) const {
  // Greedy match with one backtrack point: linear in practice, never exponential.
  std::size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  const std::string_view pat = pattern_;
  while (s < label.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pat.size() && pat[p] == label[s]) {
      ++p;
      ++s;
    } else if (star != std::string::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace quarn_desktop::support
