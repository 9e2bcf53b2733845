#include "src/lib/host_config.hpp"

#include <gtest/gtest.h>

namespace quarn_desktop::lib {
namespace {

// The host asks this before it parses the page's address: the parser would
// lower-case a scheme the scope refuses, or complete an address it never saw.
TEST(HostConfigTest, OpenerJudgesTheAddressAsThePageWroteIt) {
  auto config = build_host_config("http://localhost:3000/", "http://localhost:3000/");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->open_url_allowed);
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+49301234567", true},
      {"HTTP://example.com", false},
      {"Https://example.com", false},
      {"http:example.com", false},
      {"http:/example.com", false},
      {" http://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(config->open_url_allowed(url), allowed) << url;
}

}  // namespace
}  // namespace quarn_desktop::lib
