#include "host/page_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpu_time.hpp"

namespace quarn_desktop::host {
namespace {

std::string many_keys(std::size_t n, const std::string& prefix) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += ",\"" + prefix + std::to_string(i) + "\":" + std::to_string(i);
  return text;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// As the JSON library's plain parse read them, which the commands were
// written against.
TEST(PluginArgs, ReadAsAnObjectOrAsEmpty) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"event":"a","handler":1})", R"({"event":"a","handler":1})"},
      {R"({"b":1,"a":{"d":1,"c":2}})", R"({"b":1,"a":{"d":1,"c":2}})"},
      // The later of repeated keys, in the place of the first.
      {R"({"event":"a","handler":1,"event":"b"})", R"({"event":"b","handler":1})"},
      {R"({"payload":{"k":1,"j":2,"k":[3]}})", R"({"payload":{"k":[3],"j":2}})"},
      // A byte-order mark is skipped; a NUL byte ends the text.
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {std::string("{\"a\":1}\0junk", 12), R"({"a":1})"},
      {std::string("{\"a\":\0}", 7), "{}"},
      {std::string("{\"a\":\"x\0\"}", 10), "{}"},
      // Not JSON.
      {"", "{}"},
      {"  ", "{}"},
      {"not json", "{}"},
      {R"({"a":1,})", "{}"},
      {R"({"a":1} x)", "{}"},
      {R"({"a":1/**/})", "{}"},
      {"{\"a\":\"\xFF\"}", "{}"},
      {R"({"a":1e999})", "{}"},
      // Not an object.
      {"[]", "{}"},
      {R"(["a"])", "{}"},
      {R"("x")", "{}"},
      {"5", "{}"},
      {"null", "{}"},
      // Nesting as deep as a command's arguments may, and one level more.
      {R"({"payload":)" + nested_arrays(127) + "}", R"({"payload":)" + nested_arrays(127) + "}"},
      {R"({"payload":)" + nested_arrays(128) + "}", "{}"},
      {R"({"payload":)" + nested_arrays(100'000) + "}", "{}"},
  };
  for (const auto& [text, read] : cases) {
    EXPECT_EQ(read_plugin_args(text).dump(), read) << text.substr(0, 80);
  }
}

// An ordered object finds a key by a linear search: read key by key into it,
// 150,000 keys took about twenty seconds. Sixty-four times the keys cost
// about sixty-four times as much when reading is linear (a few times more
// once the larger text outgrows the caches), some four thousand times when
// it is quadratic.
TEST(PluginArgs, ManyKeysReadInTimeLinearInTheText) {
  constexpr std::size_t kFew = 1'000, kMany = 64 * kFew;
  const std::string few = R"({"event":"a")" + many_keys(kFew, "k") + "}";
  const std::string many = R"({"event":"a")" + many_keys(kMany, "k") + "}";
  Json read;
  const double ratio = quarn_desktop::testing::cpu_time_ratio([&] { read = read_plugin_args(few); },
                                                              [&] { read = read_plugin_args(many); });
  EXPECT_EQ(read.size(), kMany + 1);
  EXPECT_EQ(read.back(), kMany - 1);
  EXPECT_LT(ratio, 64.0 * 64 / 4) << "64 times the keys cost " << ratio << " times as much";
}

}  // namespace
}  // namespace quarn_desktop::host
