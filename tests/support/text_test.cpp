/*
 * Tests the UTF-8 text helpers: take_chars cuts after a count of characters, not bytes;
 * is_valid_utf8 refuses stray, overlong, surrogate, out-of-range and truncated sequences;
 * to_lower_full lowers any Unicode letter while equals_ascii_ignore_case folds ASCII letters only;
 * os_error_text formats an errno value; and to_utf8_lossy puts one U+FFFD in place of each maximal
 * ill-formed part.
 */
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using namespace quarn_desktop::support;

TEST(Text, TakeCharsNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},            // é t é
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // €€
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},     // emoji, 4 bytes
      {"", 5, ""},
  };
  // A count past the end gives the whole string, and 0 gives an empty one.
  for (const auto& c : cases) EXPECT_EQ(take_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate D800
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
}

TEST(Text, FullLowerCaseAndAsciiFolding) {
  EXPECT_EQ(to_lower_full("CHROME.EXE"), "chrome.exe");
  EXPECT_EQ(to_lower_full("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ -> οδος (final sigma)
  EXPECT_EQ(to_lower_full("\xC3\x89"), "\xC3\xA9");  // É
  EXPECT_TRUE(equals_ascii_ignore_case("CHROME.EXE", "chrome.exe"));
  // É and é differ outside ASCII, so only full lowering makes them equal.
  EXPECT_FALSE(equals_ascii_ignore_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ascii_ignore_case("a", "ab"));
}

TEST(OsError, SystemMessageAndCode) {
  // The expected text is the system message followed by the code in parentheses, so it depends on
  // the platform's errno values 2 and 13 and its wording.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},  // four-byte sequence cut after its third byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: two parts
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_utf8_lossy(in), out);
}
