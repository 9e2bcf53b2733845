#include "src/support/percent_encode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn_desktop::support {
namespace {

using Set = PercentEncodeSet;

// Each set must escape exactly its own ASCII characters on top of the set it
// builds on; checking every printable character catches a misplaced entry.
TEST(PercentEncode, EachSetEscapesExactlyItsPrintableCharacters) {
  struct Row {
    Set set;
    std::string escaped;  // printable ASCII (0x20..0x7e) that must be escaped
  };
  const Row rows[] = {
      {Set::c0_control, ""},
      {Set::fragment, " \"<>`"},
      {Set::query, " \"#<>"},
      {Set::special_query, " \"#'<>"},
      {Set::path, " \"#<>?^`{}"},
      {Set::userinfo, " \"#/:;<=>?@[\\]^`{|}"},
      {Set::component, " \"#$%&+,/:;<=>?@[\\]^`{|}"},
      {Set::form_urlencoded, " !\"#$%&'()+,/:;<=>?@[\\]^`{|}~"},
  };
  for (const Row& row : rows) {
    std::string got;
    for (int c = 0x20; c <= 0x7e; ++c)
      if (in_percent_encode_set(static_cast<unsigned char>(c), row.set))
        got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, row.escaped) << "set " << static_cast<int>(row.set);
    for (int c : {0x00, 0x1f, 0x7f, 0x80, 0xff})
      EXPECT_TRUE(in_percent_encode_set(static_cast<unsigned char>(c), row.set))
          << "set " << static_cast<int>(row.set) << " byte " << c;
  }
}

TEST(PercentEncode, EncodesBytesWithUpperCaseHex) {
  EXPECT_EQ(percent_encode("a b\xC3\xA9", Set::path), "a%20b%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\0\x7f", 2), Set::c0_control), "%00%7F");
  EXPECT_EQ(percent_encode("", Set::component), "");
  EXPECT_EQ(percent_encode("plain", Set::component), "plain");
  // '%' itself is only escaped by the component sets.
  EXPECT_EQ(percent_encode("%41", Set::userinfo), "%41");
  EXPECT_EQ(percent_encode("%41", Set::component), "%2541");

  std::string out = "x";
  percent_encode_append(out, "<>", Set::fragment);
  EXPECT_EQ(out, "x%3C%3E");
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41%42", "AB"},   {"%4a%4A", "JJ"},   {"%", "%"},         {"%4", "%4"},
      {"%zz", "%zz"},     {"%%41", "%A"},     {"a%2", "a%2"},     {"%25", "%"},
      {"%2541", "%41"},  // decoded once only
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xFF"},  // bytes, not necessarily UTF-8
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

}  // namespace
}  // namespace quarn_desktop::support
