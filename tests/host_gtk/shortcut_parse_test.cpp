/*
 * Tests parse_shortcut. Texts that differ only in modifier order, letter case or spaces around the
 * plus signs must give the same modifiers and keysym. Texts with no key or an unknown part must
 * fail with a message naming the problem.
 */
#include <gtest/gtest.h>

#include "host/gtk/global_shortcuts.hpp"

namespace quarn_desktop::host::gtk {
namespace {

bool same(const ParsedShortcut& a, const ParsedShortcut& b) { return a.modifiers == b.modifiers && a.keysym == b.keysym; }

TEST(ShortcutText, ModifierOrderCaseAndSpacingDoNotMatter) {
  auto capture = parse_shortcut("Ctrl+Shift+Space");
  ASSERT_TRUE(capture) << capture.error();
  for (const char* text : {"Shift+Ctrl+Space", "control+shift+space", "CTRL + SHIFT + SPACE", "Shift+Control+space"}) {
    auto other = parse_shortcut(text);
    ASSERT_TRUE(other) << text << ": " << other.error();
    EXPECT_TRUE(same(*capture, *other)) << text;
  }
  auto without_shift = parse_shortcut("Ctrl+Space");
  ASSERT_TRUE(without_shift);
  // Dropping one modifier must change the result, showing the equality checks above can fail.
  EXPECT_FALSE(same(*capture, *without_shift));
  auto letter = parse_shortcut("Alt+A");
  auto lower = parse_shortcut("alt+a");
  ASSERT_TRUE(letter && lower);
  EXPECT_TRUE(same(*letter, *lower));
  EXPECT_TRUE(parse_shortcut("Super+F12"));
  EXPECT_TRUE(parse_shortcut("Ctrl+Shift+Enter"));
}

TEST(ShortcutText, TextsThatNameNoKeyOrAnUnknownPartAreErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "names no key"},
      {"Ctrl+", "names no key"},
      {"Hyper+A", "unknown modifier `Hyper`"},
      {"Ctrl+NoSuchKey", "unknown key `NoSuchKey`"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_shortcut(text);
    ASSERT_FALSE(parsed) << text;
    // Only a fragment of the error is checked, so the wording around it may vary.
    EXPECT_NE(parsed.error().find(expected), std::string::npos) << text << ": " << parsed.error();
  }
}

}  // namespace
}  // namespace quarn_desktop::host::gtk
