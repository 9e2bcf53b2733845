/*
 * Tests the strict JSON reader and the typed readers built on it. parse_json_strict is checked for
 * what it accepts, the exact words of its refusals, its depth limit and its two options:
 * RepeatedKeys::KeepLast, where the last use of a key replaces the first in its place, and
 * LargeNumbers::Keep, where overflowing numbers become infinities while JsonInput keeps every byte
 * offset. The read_* functions, read_choice and RecordReader turn parsed Json into typed values,
 * with messages naming what was found and what was expected. A replaced global operator new counts
 * allocations on this thread, so one test can bound how much a read copies.
 */
#include "src/support/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

// Allocations made on this thread while counting: a reader that copies what
// it has read shows as many more allocations than the values it holds.
namespace {
// Set only around the one call being measured; thread_local, so allocations made by other threads
// never enter the count.
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

// Not inlined, so that no caller sees new's malloc meet delete's free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  // malloc(0) may return null, so a zero-size request asks for one byte and each result stays
  // non-null; a real failure throws bad_alloc, as operator new must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the unsized and the sized form release with free, to match the malloc in the replaced
// operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace quarn_desktop::support;

namespace {

// One text for parse_json_strict, whether it must be accepted, and a piece its error must contain;
// an empty piece leaves the message unchecked.
struct ParseCase {
  std::string text;
  bool ok;
  std::string error_part;  // a piece of the error text
};

TEST(StrictJson, AcceptsAndRejects) {
  // Nesting 128 deep passes and 129 fails, which pins the default depth limit at 128 open
  // containers.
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
    // Only the first 40 bytes are printed, so the long nesting cases stay readable.
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    // A refusal's message is searched only when the row names a piece to find.
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// Dumping gives the fields back in the order of the text, not sorted, so the parsed Json keeps
// insertion order.
TEST(StrictJson, KeepsFieldOrder) {
  auto r = parse_json_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"z":1,"a":2,"m":3})");
}

// Each message names the kind found, with the value for scalars (integers and booleans in
// backticks, strings in double quotes), then the kind expected; arrays are called a sequence and
// objects a map, and their contents are not shown.
TEST(TypedReading, MismatchNamesFoundAndExpected) {
  EXPECT_EQ(read_string(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_string(Json(-5)).error(), "invalid type: integer `-5`, expected a string");
  EXPECT_EQ(read_string(Json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_bool(Json("yes")).error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_bool(Json::array()).error(), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(read_string_list(Json("a")).error(), "invalid type: string \"a\", expected a sequence");
  // Inside a list the error is the failing element's, here the 1, not one about the list.
  EXPECT_EQ(read_string_list(Json::parse(R"(["a",1])")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_f64(Json::object()).error(), "invalid type: map, expected f64");
  EXPECT_EQ(read_f64(Json(true)).error(), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_u64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
}

TEST(TypedReading, ValuesAndOptionals) {
  EXPECT_EQ(*read_string(Json("x")), "x");
  // An integer is accepted where an f64 is asked for, so 3 reads as 3.0.
  EXPECT_EQ(*read_f64(Json(3)), 3.0);
  EXPECT_EQ(*read_u64(Json(7)), 7u);
  // -1 is refused by read_u64, not wrapped to a large unsigned value.
  EXPECT_FALSE(read_u64(Json(-1)).has_value());
  EXPECT_EQ(read_string_list(Json::array())->size(), 0u);
  // The optional readers return an expected holding an optional: null succeeds with an empty
  // optional, hence two dereferences below, while a value of the wrong kind, like the 1 at the
  // end, still fails.
  EXPECT_EQ(*read_optional_string(Json(nullptr)), std::nullopt);
  EXPECT_EQ(**read_optional_bool(Json(true)), true);
  EXPECT_FALSE(read_optional_string_list(Json(1)).has_value());
}

// read_choice gives the index of the matched name in names. It takes a bare string, or an object
// with exactly one key whose value is null; names match case-sensitively, a non-null value or a
// second key fails, and any other kind is refused naming the enum given.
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

// RecordReader::open takes an object, read by field name with unknown fields such as extra
// ignored, or an array, read by position and required to hold exactly as many elements as there
// are fields.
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
  // A missing field does not fail open: field gives null for it, and only required turns the
  // absence into an error naming the field.
  EXPECT_EQ(p->field(1), nullptr);
  EXPECT_EQ(p->required(1).error(), "missing field `width`");
}

}  // namespace

// Under KeepLast a repeated key takes its last value, here 3 for a; content after a NUL and a
// leading byte-order mark are still refused.
TEST(StrictJson, RepeatedKeysMayKeepTheLastValue) {
  auto r = parse_json_strict(R"({"a":1,"b":2,"a":3})", kDefaultJsonDepthLimit, RepeatedKeys::KeepLast);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 3);
  // Everything else stays strict.
  EXPECT_FALSE(parse_json_strict(std::string("{}\0x", 4), kDefaultJsonDepthLimit, RepeatedKeys::KeepLast));
  EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}", kDefaultJsonDepthLimit, RepeatedKeys::KeepLast));
}

// With LargeNumbers::Keep a number too large for a double becomes an infinity of its sign wherever
// it stands, bare, in an array or as a 400-digit integer. 1e-999 still reads as 0, the largest
// finite double stays finite, 18446744073709551615 stays an unsigned integer, and a string that
// looks like a number is untouched.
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
  // Column 19 is the '}' just after tru in the text as written; the rewrite of 1e999 keeps its
  // width, so positions after it do not move.
  auto late = parse_json_strict(R"({"x":1e999,"y":tru})", kDefaultJsonDepthLimit, RepeatedKeys::Reject, kKeep);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("line 1, column 19"), std::string::npos) << late.error();
}

// JsonInput rewrites each number too large for a double as a 0 padded with spaces to the number's
// own width, leaving strings alone, so byte offsets stay valid. next_number walks the number
// tokens in text order, giving nullopt for one left as written and its infinity for one rewritten:
// here 1, 2e400, -3e999 and 4. nul() gives the offset of the first NUL byte, 2 in {}\0, and is
// empty when there is none.
TEST(StrictJson, InputTellsNumbersInTextOrder) {
  JsonInput input(R"(["1e999]",1,{"k\"":2e400},-3e999,4])");
  // For example -3e999 is six bytes, so it becomes 0 and five spaces, and 2e400 becomes 0 and
  // four; the "1e999]" inside a string keeps its text.
  EXPECT_EQ(input.text(), R"(["1e999]",1,{"k\"":0    },0     ,4])");
  EXPECT_FALSE(input.nul());
  EXPECT_EQ(input.next_number(), std::nullopt);
  EXPECT_EQ(input.next_number(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(input.next_number(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(input.next_number(), std::nullopt);

  EXPECT_EQ(JsonInput(std::string("{}\0", 3)).nul(), 2u);
  // Text with nothing to rewrite comes back unchanged.
  JsonInput plain(R"({"a":1})");
  EXPECT_EQ(plain.text(), R"({"a":1})");
}

// The texts callers pass on, word for word: where reading stopped (line,
// column, the token last read) and which rule refused the text.
TEST(StrictJson, RefusalTexts) {
  using namespace std::string_literals;
  // Rows default to the default depth limit and both strict options, so only rows that test an
  // option set it.
  struct Case {
    std::string text;
    std::string error;
    std::size_t depth = kDefaultJsonDepthLimit;
    RepeatedKeys repeated = RepeatedKeys::Reject;
    LargeNumbers large = LargeNumbers::Reject;
  };
  // Most syntax messages share this prefix, then name the unexpected token and what was expected,
  // with the text read so far after last read.
  const std::string value = "syntax error while parsing value - ";
  const std::string literal = "expected '[', '{', or a literal";
  const Case cases[] = {
      {"", "parse error at line 1, column 1: " + value + "unexpected end of input; " + literal},
      {"   ", "parse error at line 1, column 4: " + value + "unexpected end of input; " + literal},
      {"{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"[", "parse error at line 1, column 2: " + value + "unexpected end of input; " + literal},
      {"[1,]", "parse error at line 1, column 4: " + value + "unexpected ']'; " + literal},
      {"[1 2]",
       "parse error at line 1, column 4: syntax error while parsing array - unexpected number literal; "
       "expected ']'"},
      {R"({"a" 1})",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number "
       "literal; expected ':'"},
      {R"({"a":1,})",
       "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected "
       "string literal"},
      {"{1:2}",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected number literal; "
       "expected string literal"},
      {R"({"a":})", "parse error at line 1, column 6: " + value + "unexpected '}'; " + literal},
      {"tru", "parse error at line 1, column 4: " + value + "invalid literal; last read: 'tru'"},
      {"+1", "parse error at line 1, column 1: " + value + "invalid literal; last read: '+'"},
      {R"("abc)",
       "parse error at line 1, column 5: " + value + "invalid string: missing closing quote; last read: '\"abc'"},
      {R"("\x")",
       "parse error at line 1, column 3: " + value +
           "invalid string: forbidden character after backslash; last read: '\"\\x'"},
      {"\"\xFF\"",
       "parse error at line 1, column 2: " + value + "invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"\"\xC3\"",
       "parse error at line 1, column 3: " + value +
           "invalid string: ill-formed UTF-8 byte; last read: '\"\xC3\"'"},
      {"\"a\nb\"",
       "parse error at line 2, column 0: " + value +
           "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: "
           "'\"a<U+000A>'"},
      {R"("\ud800")",
       "parse error at line 1, column 8: " + value +
           "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
           "'\"\\ud800\"'"},
      {R"("\u12")",
       "parse error at line 1, column 6: " + value +
           "invalid string: '\\u' must be followed by 4 hex digits; last read: '\"\\u12\"'"},
      {"01", "parse error at line 1, column 2: " + value + "unexpected number literal; expected end of input"},
      {"-",
       "parse error at line 1, column 2: " + value + "invalid number; expected digit after '-'; last read: '-'"},
      {"1.e5",
       "parse error at line 1, column 3: " + value + "invalid number; expected digit after '.'; last read: '1.e'"},
      {"1e",
       "parse error at line 1, column 3: " + value +
           "invalid number; expected '+', '-', or digit after exponent; last read: '1e'"},
      {"[1e999]", "number overflow parsing '1e999'"},
      {R"({"x":-1e999})", "number overflow parsing '-1e999'"},
      {R"({"a":1} x)",
       "parse error at line 1, column 9: " + value + "invalid literal; last read: '1} x'; expected end of input"},
      {"{}{}", "parse error at line 1, column 3: " + value + "unexpected '{'; expected end of input"},
      {"[]]", "parse error at line 1, column 3: " + value + "unexpected ']'; expected end of input"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1 (byte-order mark)"},
      {"{}\0"s, "parse error at line 1, column 3: " + value + "unexpected NUL byte; expected end of input"},
      {"{\"a\":1}\n\0{}"s,
       "parse error at line 2, column 1: " + value + "unexpected NUL byte; expected end of input"},
      {"[\0]"s, "parse error at line 1, column 2: " + value + "unexpected end of input; " + literal},
      {"\"a\0\""s,
       "parse error at line 1, column 3: " + value +
           "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      {"[\n  1,\n  x]", "parse error at line 3, column 3: " + value + "invalid literal; last read: '1,<U+000A>  x'"},
      // The first fault in text order is the one named.
      {"{\n\"a\":1,\n\"a\":2}", "duplicate field `a`"},
      {R"({"a":1,"a":x})", "duplicate field `a`"},
      {R"({"a":x,"a":1})", "parse error at line 1, column 6: " + value + "invalid literal; last read: '\"a\":x'"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
      {"[[[[]]]]", "recursion limit exceeded", 3},
      {"[[[[x", "recursion limit exceeded", 3},
      {"[x,[[[[]]]]]", "parse error at line 1, column 2: " + value + "invalid literal; last read: '[x'", 3},
      {R"({"a":{"b":{"c":{}}}})", "recursion limit exceeded", 3},
      {R"({"a":1,"a":2}})",
       "parse error at line 1, column 14: " + value + "unexpected '}'; expected end of input",
       kDefaultJsonDepthLimit, RepeatedKeys::KeepLast},
      {R"({"a":1,"a":})", "parse error at line 1, column 12: " + value + "unexpected '}'; " + literal,
       kDefaultJsonDepthLimit, RepeatedKeys::KeepLast},
      // A kept large number is read as the stand-in the parser was given.
      {"[1e999,x]", "parse error at line 1, column 8: " + value + "invalid literal; last read: '0    ,x'",
       kDefaultJsonDepthLimit, RepeatedKeys::Reject, LargeNumbers::Keep},
      {R"({"a":1e999,"a":1})", "duplicate field `a`", kDefaultJsonDepthLimit, RepeatedKeys::Reject,
       LargeNumbers::Keep},
      {R"({"a":1e999,"a":1} x)",
       "parse error at line 1, column 19: " + value + "invalid literal; last read: '1} x'; expected end of input",
       kDefaultJsonDepthLimit, RepeatedKeys::KeepLast, LargeNumbers::Keep},
  };
  // ASSERT_FALSE stops at the first text wrongly accepted, since error() may only be read from a
  // refusal; PrintToString shows NULs and control bytes escaped.
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text, c.depth, c.repeated, c.large);
    ASSERT_FALSE(r) << testing::PrintToString(c.text);
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.text);
  }
}

// Objects of every size up to past where a linear search stops paying, and
// one large: a repeated key is found wherever its first use stands, and under
// KeepLast takes the value of the last use in the place of the first.
TEST(StrictJson, RepeatedKeysInObjectsOfEverySize) {
  std::vector<std::size_t> sizes;
  // Sizes 1 through 70 one by one, then 1000.
  for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
  sizes.push_back(1000);
  for (std::size_t n : sizes) {
    // The repeated key is the first, the middle or the last; for n=1 all three are k0, so that
    // size runs the same text three times.
    for (std::size_t again : {std::size_t{0}, n / 2, n - 1}) {
      std::string text = "{";
      // For n=3 and again=1 the text is {"k0":0,"k1":1,"k2":2,"k1":"again"}: n keys, then a repeat
      // of one of them.
      for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      text += "\"k" + std::to_string(again) + "\":\"again\"}";
      const std::string where = "n=" + std::to_string(n) + " again=" + std::to_string(again);

      auto refused = parse_json_strict(text);
      ASSERT_FALSE(refused) << where;
      EXPECT_EQ(refused.error(), "duplicate field `k" + std::to_string(again) + "`") << where;

      auto kept = parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::KeepLast);
      ASSERT_TRUE(kept) << where << ": " << kept.error();
      // KeepLast leaves n members, not n+1, and the walk checks each key stands in its first
      // place, with only the repeated one holding "again".
      ASSERT_EQ(kept->size(), n) << where;
      std::size_t i = 0;
      for (const auto& [key, v] : kept->items()) {
        EXPECT_EQ(key, "k" + std::to_string(i)) << where;
        if (i == again) {
          EXPECT_EQ(v, "again") << where;
        } else {
          EXPECT_EQ(v, i) << where;
        }
        ++i;
      }
    }
  }
}

TEST(StrictJson, RepeatedKeyDeepInALargeArray) {
  // 20000 plain elements come before the faulty one, so the repeat of c sits deep in a large
  // array; one more element follows it, giving 20002.
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += R"({"a":1,"b":{"c":2,"d":[]}},)";
  text += R"({"a":1,"b":{"c":2,"d":[],"c":{"e":4}}},{"a":1}])";

  auto refused = parse_json_strict(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `c`");

  auto kept = parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::KeepLast);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 20002u);
  EXPECT_EQ((*kept)[19999].dump(), R"({"a":1,"b":{"c":2,"d":[]}})");
  // Under KeepLast c takes the object {"e":4} but stays before d, where it first stood.
  EXPECT_EQ((*kept)[20000].dump(), R"({"a":1,"b":{"c":{"e":4},"d":[]}})");
}

TEST(StrictJson, KeepLastInNestedObjectsKeepsTheFirstPlace) {
  // Repeats at several depths at once; a later value replaces the earlier one whole, with no
  // merging, so in the second case the second o drops a and still stands before p.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"o":{"a":{"x":[1,2]},"b":2,"a":[3],"c":{"d":1,"d":2,"d":{"e":3}}},"p":0,"q":[{"k":1,"k":2}]})",
       R"({"o":{"a":[3],"b":2,"c":{"d":{"e":3}}},"p":0,"q":[{"k":2}]})"},
      {R"({"o":{"a":1,"b":2},"p":0,"o":{"b":[2]}})", R"({"o":{"b":[2]},"p":0})"},
  };
  for (const auto& [text, kept] : cases) {
    auto r = parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::KeepLast);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(r->dump(), kept);
  }
}

// Every open array or object counts, whichever it is; the scalar at the
// bottom does not, nor do containers already closed.
TEST(StrictJson, DepthLimitForObjectsAndArraysMixed) {
  // nest(n, object_first) opens n containers, alternating objects and arrays, around the scalar 1:
  // nest(2, true) gives {"k":[0,1]} and nest(0, ...) gives 1 alone.
  auto nest = [](std::size_t n, bool object_first) {
    std::string open, close;
    for (std::size_t i = 0; i < n; ++i) {
      const bool object = (i % 2 == 0) == object_first;
      open += object ? R"({"k":)" : "[0,";
      close.insert(0, object ? "}" : "]");
    }
    return open + "1" + close;
  };
  // With limit 0 a bare scalar passes but any container fails; for each limit n, n nested
  // containers pass and n + 1 fail, starting with either kind.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kDefaultJsonDepthLimit}) {
    for (bool object_first : {true, false}) {
      const std::string where = "limit " + std::to_string(limit) + (object_first ? " object first" : " array first");
      auto at_limit = parse_json_strict(nest(limit, object_first), limit);
      EXPECT_TRUE(at_limit) << where << ": " << at_limit.error();
      auto past = parse_json_strict(nest(limit + 1, object_first), limit);
      ASSERT_FALSE(past) << where;
      EXPECT_EQ(past.error(), "recursion limit exceeded") << where;
    }
  }
  // Siblings each reach depth 3 here, but the [{"b":{}}] below reaches 4, because its inner object
  // opens while three containers are still open.
  EXPECT_TRUE(parse_json_strict(R"([[[]],{"a":[1]},[{}],{"b":{}}])", 3));
  EXPECT_FALSE(parse_json_strict(R"([[[]],{"a":[1]},[{"b":{}}]])", 3));
  // An empty array still opens a container, so limit 0 refuses it.
  EXPECT_FALSE(parse_json_strict("[]", 0));
}

TEST(StrictJson, LargeNumbersKeepTheirPlaceInALargeArray) {
  const double inf = std::numeric_limits<double>::infinity();
  constexpr int kCount = 5000;
  // Each i with i % 7 == 3 is 1e999 for even i and -1e999 for odd i; the rest are i itself. So i=3
  // is {"s":"1e999","n":-1e999} and must give -inf, while i=10 is a bare 1e999 giving inf.
  auto expected_at = [&](int i) -> double {
    if (i % 7 == 3) return i % 2 == 0 ? inf : -inf;
    return i;
  };
  std::string text = "[";
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) text += ",";
    const std::string number = i % 7 == 3 ? (i % 2 == 0 ? "1e999" : "-1e999") : std::to_string(i);
    // Every other one inside an object, beside a string that only looks like one.
    text += i % 2 == 0 ? number : R"({"s":"1e999","n":)" + number + "}";
  }
  text += "]";
  auto r = parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::Reject, LargeNumbers::Keep);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const Json& item = i % 2 == 0 ? (*r)[i] : (*r)[i]["n"];
    ASSERT_EQ(item.get<double>(), expected_at(i)) << "at " << i;
    // The string in each odd element must stay as written, never taken for a number.
    if (i % 2 != 0) {
      ASSERT_EQ((*r)[i]["s"], "1e999") << "at " << i;
    }
  }
}

// {"a":{"a":...[strings]...,"b":1},"b":1}: each object gets its second
// member after all beneath its first was read. Reading it takes about one
// allocation per string at any depth; copying what was read beneath an
// object as it grows costs that times the depth.
TEST(ReadingCost, NestedObjectsAreNotCopiedAsTheyGrow) {
  // With 10000 strings under 120 levels, copying per level would allocate on the order of 1.2
  // million times, against the bound of 2 * kItems = 20000 checked below.
  constexpr std::size_t kItems = 10'000;
  constexpr std::size_t kDepth = 120;
  std::string text;
  for (std::size_t i = 0; i < kDepth; ++i) text += R"({"a":)";
  text += "[";
  for (std::size_t i = 0; i < kItems; ++i) text += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  text += "]";
  for (std::size_t i = 0; i < kDepth; ++i) text += R"(,"b":1})";
  // parse_json_members reads the members of an object, so its reader gets the same text as the
  // value of member x.
  const std::string as_member = R"({"x":)" + text + "}";

  struct Reader {
    const char* name;
    std::function<std::expected<Json, std::string>()> read;
    bool wrapped;  // the text is the value of member "x"
  };
  // Shared with the members reader, whose text has no fault, so nothing may be recorded in it.
  MemberFaults faults;
  const Reader readers[] = {
      {"strict", [&] { return parse_json_strict(text); }, false},
      {"strict, last of repeated keys, large numbers kept",
       [&] { return parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::KeepLast, LargeNumbers::Keep); },
       false},
      {"members", [&] { return parse_json_members(as_member, faults); }, true},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    // Counting is on only around the read, so building the text and the checks after it add
    // nothing.
    allocations = 0;
    counting_allocations = true;
    auto read = reader.read();
    counting_allocations = false;
    ASSERT_TRUE(read) << read.error();
    EXPECT_LT(allocations, 2 * kItems);
    // Each level must still be an object with a first and b equal to 1 last; front() steps down
    // into a until the array of strings.
    const Json* level = reader.wrapped ? &(*read)["x"] : &*read;
    for (std::size_t depth = 0; depth < kDepth; ++depth) {
      ASSERT_TRUE(level->is_object()) << "at depth " << depth;
      ASSERT_EQ(level->size(), 2u) << "at depth " << depth;
      EXPECT_EQ(level->begin().key(), "a");
      EXPECT_EQ(level->back(), 1);
      level = &level->front();
    }
    ASSERT_TRUE(level->is_array());
    ASSERT_EQ(level->size(), kItems);
    EXPECT_EQ(level->back(), "s" + std::to_string(kItems - 1));
  }
  EXPECT_TRUE(faults.empty());
}

// A command's arguments: a fault inside one member fails that member alone.
TEST(MemberReading, FaultsGoToTheMemberThatHoldsThem) {
  // parse_json_members reads the object as KeepLast does and records against each top-level member
  // the first fault found inside it, instead of failing the text. A value past the depth limit
  // loses the part below the limit: [[[1]]] under limit 3 keeps [[]].
  struct Case {
    std::string text;
    std::size_t depth_limit;
    MemberFaults faults;
    std::string value;  // the object read, without the faulty members' values
  };
  const std::string big = [] {
    std::string items = "[";
    for (int i = 0; i < 100'000; ++i) items += i ? R"(,{"a":1,"b":2})" : R"({"a":1,"b":2})";
    return items + "]";
  }();
  const std::vector<Case> cases = {
      {R"({"a":{"k":1,"k":2},"b":1})", 128, {{"a", "duplicate field `k`"}}, R"({"a":{"k":2},"b":1})"},
      {R"({"a":1,"b":2,"a":3})", 128, {{"a", "duplicate field `a`"}}, R"({"a":3,"b":2})"},
      {R"({"a":[[[1]]],"b":[1]})", 3, {{"a", "recursion limit exceeded"}}, R"({"a":[[]],"b":[1]})"},
      // The first fault of a member is the one kept; keys after a value left
      // out are still read.
      {R"({"a":[[{"k":1,"k":2},[[1]]]],"b":1,"b":2})", 4,
       {{"a", "duplicate field `k`"}, {"b", "duplicate field `b`"}}, R"({"a":[[{"k":2},[]]],"b":2})"},
      // A large argument, then the repeat that sends the text here.
      {R"({"x":)" + big + R"(,"root":"/a","root":"/b"})", 128, {{"root", "duplicate field `root`"}}, ""},
  };
  for (const Case& c : cases) {
    MemberFaults faults;
    // Each case gets its own fault list, compared whole with the row's.
    auto r = parse_json_members(c.text, faults, c.depth_limit);
    ASSERT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error();
    EXPECT_EQ(faults, c.faults) << c.text.substr(0, 60);
    // An empty value in a row leaves the read object unchecked.
    if (!c.value.empty()) {
      EXPECT_EQ(r->dump(), c.value);
    }
  }
  // Anything else fails the text, with the strict reader's words.
  for (const std::string& text : {std::string(R"({"a":1,"a":2} x)"), std::string("\xEF\xBB\xBF{}"),
                                 std::string("{\"a\":1}\0", 8), std::string(R"({"a":"\xFF"})")}) {
    MemberFaults faults;
    // Faults outside any member's value, such as trailing content, a byte-order mark, a NUL after
    // the object or bad UTF-8, refuse the text with the words parse_json_strict gives under
    // KeepLast.
    auto r = parse_json_members(text, faults);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), parse_json_strict(text, kDefaultJsonDepthLimit, RepeatedKeys::KeepLast).error()) << text;
  }
}
