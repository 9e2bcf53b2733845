/*
 * Tests the page call reader and the frame check. parse_page_call must take the five members
 * command, args, origin, href and top with the right JSON types, and refuse anything else with one
 * fixed message. It must read text as the JSON library's plain parse does, and in time linear in
 * its length. caller_frame_is_current decides from a call's origin, href and top, plus the shown
 * address, whether the call speaks for the current page; refusal_text gives the ACL message.
 */
#include "host/page_call.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpu_time.hpp"

namespace quarn_desktop::host {
namespace {

TEST(PageCall, ParsesTheForwardedCallAndRefusesAnythingElse) {
  // args arrives as a JSON string that holds JSON, and the reader keeps it as that inner text
  // rather than an object.
  auto good = parse_page_call(
      R"({"command":"vault_read","args":"{\"root\":\"/a\"}","origin":"https://app.example","href":"https://app.example/login","top":true})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->command, "vault_read");
  EXPECT_EQ(good->args, R"({"root":"/a"})");
  EXPECT_EQ(good->origin, "https://app.example");
  EXPECT_EQ(good->href, "https://app.example/login");
  EXPECT_TRUE(good->top);

  // Every refusal is expected to carry the same message, whichever member was missing or of the
  // wrong type.
  const char* bad[] = {
      "",
      "[]",
      "not json",
      R"({"command":"x","args":"{}","origin":"o","href":"h"})",                // no top
      R"({"command":1,"args":"{}","origin":"o","href":"h","top":true})",       // command not text
      R"({"command":"x","args":{},"origin":"o","href":"h","top":true})",       // args not text
      R"({"command":"x","args":"{}","origin":"o","href":"h","top":"yes"})",    // top not boolean
  };
  for (const char* message : bad) {
    auto parsed = parse_page_call(message);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error(), "the page sent a malformed call");
  }
}

// Read as the JSON library's plain parse read it, in time linear in the
// text: an ordered object finds a key by a linear search, so a call of
// 150,000 keys took about twenty seconds. Sixty-four times the keys cost
// about sixty-four times as much when reading is linear (a few times more
// once the larger text outgrows the caches), some four thousand times when
// it is quadratic.
TEST(PageCall, ReadLikeThePlainParseInLinearTime) {
  const std::string members = R"("command":"c","args":"{}","origin":"o","href":"h","top":true)";
  auto with_keys = [&](std::size_t keys) {
    std::string call = "{" + members;
    for (std::size_t i = 0; i < keys; ++i) call += ",\"e" + std::to_string(i) + "\":" + std::to_string(i);
    return call + "}";
  };
  constexpr std::size_t kFew = 1'000, kMany = 64 * kFew;
  const std::string few = with_keys(kFew), many = with_keys(kMany);
  // Each message is paired with the command it must yield. The later of two command keys wins, a
  // leading byte-order mark is skipped, and a NUL byte ends the text so the junk after it is
  // ignored. A member nested 100,000 arrays deep does not stop the call being read.
  const std::pair<std::string, std::string> cases[] = {
      {many, "c"},
      {R"({"command":"a",)" + members + R"(,"command":"b"})", "b"},
      {"\xEF\xBB\xBF{" + members + "}", "c"},
      {"{" + members + std::string("}\0junk", 6), "c"},
      {"{" + members + R"(,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", "c"},
  };
  for (const auto& [message, command] : cases) {
    auto parsed = parse_page_call(message);
    ASSERT_TRUE(parsed) << message.substr(0, 80);
    EXPECT_EQ(parsed->command, command);
  }
  // Here the NUL comes before the closing brace, so the text ends inside an unclosed object and
  // must be refused.
  EXPECT_FALSE(parse_page_call(std::string("{") + members + "\0}"));

  // read stays true only if every timed parse succeeded, so a ratio measured on failing parses
  // cannot pass for success.
  bool read = true;
  const double ratio = quarn_desktop::testing::cpu_time_ratio([&] { read &= parse_page_call(few).has_value(); },
                                                              [&] { read &= parse_page_call(many).has_value(); });
  EXPECT_TRUE(read);
  // 64 * 64 / 4 = 1024. Linear reading costs about 64 times as much, quadratic about 4,096, so the
  // bound sits a factor of four from each.
  EXPECT_LT(ratio, 64.0 * 64 / 4) << "64 times the keys cost " << ratio << " times as much";
}

TEST(PageCall, OnlyAFrameSpeakingForItsOwnAddressAndTheShownPageIsCurrent) {
  struct Case {
    const char* what;
    const char* origin;
    const char* href;
    bool top;
    const char* shown;
    bool current;
  };
  // The rows expect the origin to be the one its href names, with :443 counting as the https
  // default. A top frame must also share the shown page's origin, and an empty shown address
  // fails. A non-top frame passes on its own href whatever is shown, so the opaque "null" origin
  // and about:blank both fail.
  const Case cases[] = {
      {"top frame on the shown page", "http://localhost:3000", "http://localhost:3000/login", true,
       "http://localhost:3000/login", true},
      {"top frame, same origin, other path", "http://localhost:3000", "http://localhost:3000/a?b#c", true,
       "http://localhost:3000/login", true},
      {"top frame after the view moved to another origin", "http://localhost:3000", "http://localhost:3000/login",
       true, "https://elsewhere.example/", false},
      {"top frame while the view shows nothing", "http://localhost:3000", "http://localhost:3000/login", true, "",
       false},
      {"cross-origin iframe speaks for itself", "http://127.0.0.1:3000", "http://127.0.0.1:3000/frame", false,
       "http://localhost:3000/login", true},
      {"sandboxed frame: opaque origin at a local address", "null", "http://localhost:3000/login", false,
       "http://localhost:3000/login", false},
      {"about:blank frame inheriting its parent's origin", "http://localhost:3000", "about:blank", false,
       "http://localhost:3000/login", false},
      {"origin that its address does not name", "https://app.example", "http://localhost:3000/x", false,
       "http://localhost:3000/login", false},
      {"default port spelled out", "https://app.example", "https://app.example:443/login", true,
       "https://app.example/login", true},
  };
  for (const Case& c : cases) {
    PageCall call{"x", "{}", c.origin, c.href, c.top};
    EXPECT_EQ(caller_frame_is_current(call, c.shown), c.current) << c.what;
  }
}

TEST(PageCall, RefusalText) { EXPECT_EQ(refusal_text("vault_list"), "Command vault_list not allowed by ACL"); }

}  // namespace
}  // namespace quarn_desktop::host
