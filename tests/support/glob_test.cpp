/*
 * Checks LabelGlob on a table of pattern and label pairs: a match must cover the whole label,
 * letter case counts, '*' matches any run including none, and an empty pattern matches only an
 * empty label.
 */
#include "src/support/glob.hpp"

#include <gtest/gtest.h>

using quarn_desktop::support::LabelGlob;

TEST(LabelGlob, WholeLabelCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"pin-*", "pin-", true},     {"pin-*", "pin-7", true},   {"pin-*", "Pin-7", false},
      {"pin-*", "pin", false},     {"main", "main", true},     {"main", "main2", false},
      {"main", "Main", false},     {"*", "", true},            {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},  {"*-timer", "focus-timer", true}, {"focus-timer", "focus-timer2", false},
      {"**", "x", true},           {"", "", true},             {"", "x", false},
  };
  // Each failing row prints its pattern and label, since one loop runs the whole table.
  for (const auto& c : cases) EXPECT_EQ(LabelGlob(c.pattern).matches(c.label), c.match) << c.pattern << " " << c.label;
}
