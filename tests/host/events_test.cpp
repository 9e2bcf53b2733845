/*
 * Checks, case by case, which event names is_valid_event_name accepts. Also checks that
 * script_string_literal turns any text into a literal that is pure ASCII, has no angle brackets or
 * newline, and that a JSON parser reads back as the original text.
 */
#include "host/events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarn_desktop::host {
namespace {

TEST(EventName, AcceptsLettersDigitsOfAnyScriptAndFourMarks) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Each row pairs a name with its expected verdict. Letters and digits of any script pass, and so
  // does the empty name; a space, dot, other punctuation, an emoji, a tab or a non-UTF-8 byte
  // fails.
  const Case cases[] = {
      {"capture_hotkey_pressed", true},
      {"vault:changed", true},
      {"a-b/c:d_e", true},
      {"", true},
      {"Größe", true},
      {"日本語", true},
      {"٣٤", true},   // Arabic-Indic digits
      {"Ⅻ", true},    // a letter number
      {"a b", false},
      {"a.b", false},
      {"a!b", false},
      {"emoji😀", false},
      {"tab\t", false},
      {"\xff", false},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

TEST(ScriptLiteral, IsAsciiWithoutMarkupAndDecodesToTheSameText) {
  const std::string texts[] = {
      "plain",
      "quote \" and ' and \\ backslash",
      "</script><script>alert(1)</script>",
      "line\u2028separator\u2029paragraph",
      std::string("nul \0 and \x01 control", 19),
      "newline\n tab\t return\r",
      "emoji 😀 and ü",
      "<!-- & -->",
  };
  for (const std::string& text : texts) {
    std::string literal = script_string_literal(text);
    for (unsigned char c : literal) {
      ASSERT_LT(c, 0x80) << literal;
      ASSERT_NE(c, '<');
      ASSERT_NE(c, '>');
      ASSERT_NE(c, '\n');
    }
    // The literal only uses escapes JSON shares with JavaScript.
    auto decoded = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(decoded.is_string()) << literal;
    EXPECT_EQ(decoded.get<std::string>(), text);
  }
}

TEST(ScriptLiteral, IllFormedUtf8BecomesReplacementCharacters) {
  // The literal is split so that "b" is not read as part of the \xff hex escape. This parse throws
  // on bad input, which fails the test outright.
  auto decoded = nlohmann::json::parse(script_string_literal("a\xff" "b"));
  EXPECT_EQ(decoded.get<std::string>(), "a\uFFFD" "b");
}

}  // namespace
}  // namespace quarn_desktop::host
