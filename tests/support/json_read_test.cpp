#include "src/support/json_read.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace quarn_desktop::support;

namespace {

struct ParseCase {
  std::string text;
  bool ok;
  std::string error_part;  // a piece of the error text
};

TEST(StrictJson, AcceptsAndRejects) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<ParseCase> cases = {
      {R"({"a":1,"b":[true,null]})", true, ""},
      {" \t\r\n{\"a\":\"x\"} \n", true, ""},
      {"\xEF\xBB\xBF{}", false, "byte-order mark"},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"o":{"k":1,"k":1}})", false, "duplicate field `k`"},
      {R"([{"k":1},{"k":1}])", true, ""},  // the same key in two objects is fine
      {R"({"a":1} x)", false, ""},
      {R"({"a":1}{})", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"\"\xFF\"", false, ""},  // invalid UTF-8 in a string
      {deep_ok, true, ""},
      {too_deep, false, "recursion limit"},
      // A NUL byte is not the end of the text: what follows the value is
      // trailing content like any other.
      {std::string("{}\0", 3), false, "expected end of input"},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), false, "expected end of input"},
      {std::string("1 \0 2", 5), false, "expected end of input"},
      {std::string("[\0]", 3), false, ""},
      {std::string("\"a\0\"", 4), false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(StrictJson, KeepsFieldOrder) {
  auto r = parse_json_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(TypedReading, MismatchNamesFoundAndExpected) {
  EXPECT_EQ(read_string(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_string(Json(-5)).error(), "invalid type: integer `-5`, expected a string");
  EXPECT_EQ(read_string(Json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_bool(Json("yes")).error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_bool(Json::array()).error(), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(read_string_list(Json("a")).error(), "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(read_string_list(Json::parse(R"(["a",1])")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_f64(Json::object()).error(), "invalid type: map, expected f64");
  EXPECT_EQ(read_f64(Json(true)).error(), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_u64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
}

TEST(TypedReading, ValuesAndOptionals) {
  EXPECT_EQ(*read_string(Json("x")), "x");
  EXPECT_EQ(*read_f64(Json(3)), 3.0);
  EXPECT_EQ(*read_u64(Json(7)), 7u);
  EXPECT_FALSE(read_u64(Json(-1)).has_value());
  EXPECT_EQ(read_string_list(Json::array())->size(), 0u);
  EXPECT_EQ(*read_optional_string(Json(nullptr)), std::nullopt);
  EXPECT_EQ(**read_optional_bool(Json(true)), true);
  EXPECT_FALSE(read_optional_string_list(Json(1)).has_value());
}

TEST(TypedReading, Choices) {
  static constexpr std::string_view names[] = {"ask", "tray", "quit"};
  EXPECT_EQ(*read_choice(Json("tray"), "CloseChoice", names), 1u);
  EXPECT_EQ(*read_choice(Json::parse(R"({"quit":null})"), "CloseChoice", names), 2u);
  EXPECT_EQ(read_choice(Json("Tray"), "CloseChoice", names).error(),
            "unknown variant `Tray`, expected one of `ask`, `tray`, `quit`");
  EXPECT_FALSE(read_choice(Json::parse(R"({"quit":1})"), "CloseChoice", names));
  EXPECT_FALSE(read_choice(Json::parse(R"({"quit":null,"ask":null})"), "CloseChoice", names));
  EXPECT_EQ(read_choice(Json(true), "CloseChoice", names).error(),
            "invalid type: boolean `true`, expected enum CloseChoice");
}

TEST(Records, ObjectOrArrayInFieldOrder) {
  static constexpr std::string_view fields[] = {"label", "width"};
  auto obj = Json::parse(R"({"width":3,"label":"x","extra":[1]})");
  auto r = RecordReader::open(obj, "Thing", fields);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->field(0), "x");
  EXPECT_EQ(*r->field(1), 3);

  auto arr = Json::parse(R"(["x",3])");
  auto a = RecordReader::open(arr, "Thing", fields);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->field(0), "x");

  EXPECT_EQ(RecordReader::open(Json::parse(R"(["x"])"), "Thing", fields).error(),
            "invalid length 1, expected struct Thing with 2 elements");
  EXPECT_EQ(RecordReader::open(Json("x"), "Thing", fields).error(),
            "invalid type: string \"x\", expected struct Thing");
  auto partial = Json::parse(R"({"label":"x"})");
  auto p = RecordReader::open(partial, "Thing", fields);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->field(1), nullptr);
  EXPECT_EQ(p->required(1).error(), "missing field `width`");
}

}  // namespace

TEST(StrictJson, RepeatedKeysMayKeepTheLastValue) {
  auto r = parse_json_strict(R"({"a":1,"b":2,"a":3})", kDefaultJsonDepthLimit, RepeatedKeys::KeepLast);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 3);
  // Everything else stays strict.
  EXPECT_FALSE(parse_json_strict(std::string("{}\0x", 4), kDefaultJsonDepthLimit, RepeatedKeys::KeepLast));
  EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}", kDefaultJsonDepthLimit, RepeatedKeys::KeepLast));
}

TEST(StrictJson, NumbersTooLargeForADouble) {
  constexpr auto kKeep = LargeNumbers::Keep;
  const double inf = std::numeric_limits<double>::infinity();
  // Refused by default, as the parser does.
  EXPECT_FALSE(parse_json_strict(R"({"x":1e999})"));

  // Kept as an infinite float, each in its place; numbers around it keep
  // their values and positions in messages stay right.
  auto r = parse_json_strict(R"({"a":1e999,"b":[-1E+400,2.5,"1e999",18446744073709551615],"c":)" +
                                 std::string(400, '9') + R"(,"d":1e-999,"e":1.7976931348623157e308})",
                             kDefaultJsonDepthLimit, RepeatedKeys::Reject, kKeep);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["a"].get<double>(), inf);
  EXPECT_EQ((*r)["b"][0].get<double>(), -inf);
  EXPECT_EQ((*r)["b"][1], 2.5);
  EXPECT_EQ((*r)["b"][2], "1e999");
  EXPECT_EQ((*r)["b"][3].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*r)["c"].get<double>(), inf);
  EXPECT_EQ((*r)["d"].get<double>(), 0.0);
  EXPECT_EQ((*r)["e"].get<double>(), std::numeric_limits<double>::max());

  // No typed reader takes one.
  EXPECT_EQ(read_f64((*r)["a"]).error(), "number out of range");
  EXPECT_EQ(read_u64((*r)["a"]).error(), "invalid type: number out of range, expected u64");
  EXPECT_EQ(read_string((*r)["a"]).error(), "invalid type: number out of range, expected a string");

  // Everything else stays strict.
  const std::string refused[] = {
      R"({"x":1e999,"x":1})", R"({"x":1e999} x)", R"({"x":01e999})", R"({"x":1e999.5})", R"({"x":-})",
      std::string("{\"x\":1e999}\0", 12),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::Reject, kKeep)) << text;
  }
  auto late = parse_json_strict(R"({"x":1e999,"y":tru})", kDefaultJsonDepthLimit, RepeatedKeys::Reject, kKeep);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("line 1, column 19"), std::string::npos) << late.error();
}

TEST(StrictJson, InputTellsNumbersInTextOrder) {
  JsonInput input(R"(["1e999]",1,{"k\"":2e400},-3e999,4])");
  EXPECT_EQ(input.text(), R"(["1e999]",1,{"k\"":0    },0     ,4])");
  EXPECT_FALSE(input.nul());
  EXPECT_EQ(input.next_number(), std::nullopt);
  EXPECT_EQ(input.next_number(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(input.next_number(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(input.next_number(), std::nullopt);

  EXPECT_EQ(JsonInput(std::string("{}\0", 3)).nul(), 2u);
  JsonInput plain(R"({"a":1})");
  EXPECT_EQ(plain.text(), R"({"a":1})");
}
