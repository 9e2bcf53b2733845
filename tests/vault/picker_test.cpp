// The folder picker against the fake host's folder dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "host/testing/fake_app.hpp"
#include "src/support/text.hpp"
#include "src/vault/folder_picker.hpp"
#include "tests/hang_guard.hpp"

using namespace std::chrono_literals;
using namespace quarn_desktop::vault;
using quarn_desktop::host::testing::FakeApp;
using quarn_desktop::testing::eventually;
using quarn_desktop::testing::kHang;
namespace support = quarn_desktop::support;

namespace {

// Runs the blocking pick call on its own thread so the test can drive the fake dialog meanwhile.
// The lambda holds `app` by reference; each future is declared after its FakeApp, so the future is
// destroyed first, and a std::async future waits for the call when destroyed.
std::future<std::expected<support::Json, std::string>> pick(FakeApp& app) {
  return std::async(std::launch::async, [&app] { return poll_vault_pick_folder(app); });
}

}  // namespace

TEST(FolderPickerTest, AnswersTheChosenFolderNullOrAClosedChannel) {
  struct Case {
    const char* name;
    std::optional<std::string> folder;  // what the dialog gives
    bool drop;                          // the host drops the request unanswered
    std::string json;                   // the success value as JSON text
    std::string error;
  };
  // JSON escaping doubles each backslash. The lone byte \xE9 is not valid UTF-8, so it comes back
  // as the replacement character EF BF BD. A dropped request gives no JSON, only the channel's
  // error text.
  std::vector<Case> cases = {
      {"chosen", "/home/me/Notes", false, "\"/home/me/Notes\"", ""},
      {"backslashes", "C:\\Users\\me\\Notes", false, "\"C:\\\\Users\\\\me\\\\Notes\"", ""},
      {"cancelled", std::nullopt, false, "null", ""},
      {"not utf-8", std::string("/home/me/caf\xE9/x"), false, "\"/home/me/caf\xEF\xBF\xBD/x\"", ""},
      {"dropped", std::nullopt, true, "", "receiving on a closed channel"},
  };
  for (auto& c : cases) {
    FakeApp app;
    auto result = pick(app);
    // Answering only once the dialog is open makes sure the answer reaches a request that is
    // actually waiting.
    ASSERT_TRUE(app.wait_for_picker(kHang)) << c.name;
    if (c.drop) {
      app.drop_picker();
    } else {
      app.answer_picker(c.folder);
    }
    // The bounded wait turns a hang into a failed assertion instead of a stuck test run.
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready) << c.name;
    auto r = result.get();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->dump(), c.json) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// The answers go to the open requests in the order the requests were opened: "/first" goes to the
// first, and null to the second.
TEST(FolderPickerTest, TwoOpenDialogsEachGetTheirOwnAnswer) {
  FakeApp app;
  auto first = pick(app);
  ASSERT_TRUE(app.wait_for_picker(kHang));
  auto second = pick(app);
  // The second request reaches the fake host asynchronously, so this polls until it is pending;
  // the next line rules out any extra request.
  ASSERT_TRUE(eventually([&] { return app.pending_pickers() >= 2; }));
  ASSERT_EQ(app.pending_pickers(), 2u);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);  // no time-out: still waiting
  app.answer_picker("/first");
  app.answer_picker(std::nullopt);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, "/first");
  EXPECT_TRUE(b->is_null());
}

// Valid one- to four-byte sequences pass through unchanged. A stray byte or a truncated prefix
// becomes a single U+FFFD, while the surrogate and overlong forms give one per byte.
TEST(FolderPickerTest, LossyTextReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x93\x9D note", "\xF0\x9F\x93\x9D note"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE2\x82" "b", "a" + r + "b"},          // a truncated sequence is one character
      {"\xED\xA0\x80", r + r + r},               // an encoded surrogate
      {"\xC0\xAF", r + r},                       // overlong
      {"end\xE2", "end" + r},
  };
  // On failure, the raw input bytes are printed as they are.
  for (auto& c : cases) EXPECT_EQ(support::to_utf8_lossy(c.in), c.out) << c.in;
}
