#include "src/support/url_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_desktop::support {
namespace {

UrlPattern must_compile(std::string_view text) {
  auto p = UrlPattern::compile(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error());
  return p ? *p : *UrlPattern::compile("https://unused.invalid/");
}

TEST(UrlPattern, MatchTable) {
  struct Row {
    std::string pattern;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  };
  const Row rows[] = {
      {"https://app.example.com/*",
       {"https://app.example.com/", "https://app.example.com", "https://app.example.com/login?x#y",
        "https://app.example.com:443/deep/path", "HTTPS://APP.EXAMPLE.COM/x",
        "https://user:pw@app.example.com/x"},
       {"http://app.example.com/", "https://other.example.com/", "https://app.example.com:8443/",
        "https://app.example.com.evil.com/", "https://evil.com/app.example.com/",
        "https://evil.com/?https://app.example.com/", "wss://app.example.com/", "not a url", "",
        // A trailing dot names the same DNS host but is a different URL host.
        "https://app.example.com./x"}},
      {"http://localhost:3000/*",
       {"http://localhost:3000/x", "http://localhost:3000/", "http://LOCALHOST:3000/a/b?c"},
       {"http://localhost:3001/", "https://localhost:3000/", "http://localhost/",
        "http://127.0.0.1:3000/"}},
      // Default ports in the pattern are elided like the URL's.
      {"https://a.example:443/*", {"https://a.example/x", "https://a.example:443/x"},
       {"https://a.example:444/x"}},
      {"http://a.example:80/", {"http://a.example/"}, {"http://a.example/x"}},
      // Without a wildcard the path is exact; a missing path means "/".
      {"https://a.example/login", {"https://a.example/login", "https://a.example/login?next=/"},
       {"https://a.example/login/", "https://a.example/logins", "https://a.example/"}},
      {"https://a.example", {"https://a.example/", "https://a.example/?q"}, {"https://a.example/x"}},
      // Wildcards anywhere in the path, matching across '/'.
      {"https://a.example/api/*/items",
       {"https://a.example/api/v1/items", "https://a.example/api/v1/x/items",
        "https://a.example/api//items"},
       {"https://a.example/api/items", "https://a.example/api/v1/items/2"}},
      {"https://a.example/*.js", {"https://a.example/x.js", "https://a.example/a/b.c.js"},
       {"https://a.example/x.jsx", "https://a.example/js"}},
      {"https://a.example/a*b*a", {"https://a.example/aba", "https://a.example/abba"},
       {"https://a.example/ab", "https://a.example/aab"}},
      // Hosts are canonicalized through the URL parser.
      {"https://B\xC3\xBC" "cher.Example/*", {"https://xn--bcher-kva.example/"},
       {"https://bucher.example/"}},
      {"http://0x7f.1:8080/*", {"http://127.0.0.1:8080/x"}, {"http://127.0.0.2:8080/x"}},
      // Literal path text is escaped the way the URL parser escapes paths.
      {"https://a.example/a b/*", {"https://a.example/a%20b/c", "https://a.example/a b/c"},
       {"https://a.example/a+b/c"}},
      // Non-special schemes keep their host case and have no default ports.
      {"sc://Host/*", {"sc://Host/x"}, {"sc://host/x"}},
  };
  for (const Row& row : rows) {
    const UrlPattern p = must_compile(row.pattern);
    EXPECT_EQ(p.text(), row.pattern);
    for (const std::string& url : row.match) EXPECT_TRUE(p.matches(url)) << row.pattern << " ~ " << url;
    for (const std::string& url : row.no_match)
      EXPECT_FALSE(p.matches(url)) << row.pattern << " !~ " << url;
  }
}

TEST(UrlPattern, MatchesAParsedUrl) {
  const UrlPattern p = must_compile("https://app.example.com/*");
  auto url = Url::parse("https://app.example.com/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(p.matches(*url));
  url->set_port("8443");
  EXPECT_FALSE(p.matches(*url));
}

TEST(UrlPattern, CanonicalComponents) {
  const UrlPattern p = must_compile("HTTPS://App.Example.COM:443/a b/*");
  EXPECT_EQ(p.scheme(), "https");
  EXPECT_EQ(p.hostname(), "app.example.com");
  EXPECT_EQ(p.port(), "");
  EXPECT_EQ(p.pathname(), "/a%20b/*");
}

TEST(UrlPattern, RejectsWhatItCannotHandle) {
  const char* rejected[] = {
      "",                                    // nothing
      "app.example.com/*",                   // no scheme
      "*://app.example.com/*",               // scheme wildcard
      "http{s}?://app.example.com/*",        // scheme group
      "https://*.example.com/*",             // host wildcard
      "https://{sub.}?example.com/*",        // host group
      "https://(sub.)?example.com/*",
      "https:///*",                          // no host
      "https://a.example:*/",                // port wildcard
      "https://a.example:/x",                // empty port
      "https://a.example:99999/",            // port out of range
      "https://a.example:80x/",
      "https://user@a.example/*",            // credentials
      "https://[::1]/*",                     // IPv6 would need escaped colons
      "https://a.example/*?q=1",             // search / modifier
      "https://a.example/*#top",             // hash
      "https://a.example/:id",               // named group
      "https://a.example/(\\d+)",            // regexp group
      "https://a.example/{x}",               // group
      "https://a.example/x+",                // modifier
      "https://a.example/\\*",               // escape
      "https://a.example/a/../*",            // dot segments would be folded
      "https://a.example/%2e/*",
      "https://a b.example/*",               // invalid host
  };
  for (const char* text : rejected) {
    auto p = UrlPattern::compile(text);
    EXPECT_FALSE(p.has_value()) << text;
    if (!p) {
      EXPECT_NE(p.error().find("URL pattern"), std::string::npos) << p.error();
    }
  }
  // A ':' not starting a name is literal, as is a '.' inside a segment.
  EXPECT_TRUE(UrlPattern::compile("https://a.example/a:1/.well-known/*").has_value());
}

}  // namespace
}  // namespace quarn_desktop::support
