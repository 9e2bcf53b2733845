#include "src/support/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpu_time.hpp"

namespace quarn_desktop::support {
namespace {

Url must_parse(std::string_view in, const Url* base = nullptr) {
  auto url = Url::parse(in, base);
  EXPECT_TRUE(url.has_value()) << in << ": " << (url ? "" : url.error());
  return url ? *url : Url();
}

TEST(Url, GettersOfAFullUrl) {
  const Url url = must_parse("HTTPS://us%65r:p%61ss@App.Example.COM:8443/a/./b/../c?q=1#frag");
  EXPECT_EQ(url.href(), "https://us%65r:p%61ss@app.example.com:8443/a/c?q=1#frag");
  EXPECT_EQ(url.origin(), "https://app.example.com:8443");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "us%65r");
  EXPECT_EQ(url.password(), "p%61ss");
  EXPECT_EQ(url.host(), "app.example.com:8443");
  EXPECT_EQ(url.hostname(), "app.example.com");
  EXPECT_EQ(url.port(), "8443");
  EXPECT_EQ(url.port_number(), 8443);
  EXPECT_EQ(url.pathname(), "/a/c");
  EXPECT_EQ(url.search(), "?q=1");
  EXPECT_EQ(url.hash(), "#frag");
  EXPECT_TRUE(url.is_special());
}

TEST(Url, DefaultPortsAreDroppedPerScheme) {
  const std::pair<std::string, std::string> rows[] = {
      {"http://h:80/", "http://h/"},     {"https://h:443/", "https://h/"},
      {"ws://h:80/", "ws://h/"},         {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},       {"http://h:443/", "http://h:443/"},
      {"https://h:80/", "https://h:80/"}, {"sc://h:80/", "sc://h:80/"},
      {"http://h:0080/", "http://h/"},   {"http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/"},
  };
  for (const auto& [in, want] : rows) {
    const Url url = must_parse(in);
    EXPECT_EQ(url.href(), want) << in;
  }
  EXPECT_EQ(must_parse("https://h:443/").port_number(), std::nullopt);
  EXPECT_FALSE(Url::parse("http://h:65536/"));
  EXPECT_FALSE(Url::parse("http://h:99999999999999999999/"));  // no wrap-around
}

TEST(Url, EmptyQueryAndFragmentDifferFromNone) {
  const Url url = must_parse("https://h/p?#");
  EXPECT_EQ(url.href(), "https://h/p?#");
  EXPECT_EQ(url.search(), "");
  EXPECT_EQ(url.hash(), "");
  ASSERT_TRUE(url.query().has_value());
  EXPECT_EQ(*url.query(), "");

  Url copy = url;
  copy.clear_query();
  copy.clear_fragment();
  EXPECT_EQ(copy.href(), "https://h/p");
  EXPECT_FALSE(copy.query().has_value());
  EXPECT_FALSE(copy.fragment().has_value());
}

TEST(Url, ClearQueryAndFragmentOnOpaquePath) {
  Url url = must_parse("mailto:someone@example.com?subject=x#top");
  url.clear_query();
  url.clear_fragment();
  EXPECT_EQ(url.href(), "mailto:someone@example.com");
  EXPECT_TRUE(url.has_opaque_path());
}

TEST(Url, ErrorsAreShortSentences) {
  for (const char* in : {"", "no-scheme", "http://", "http://a b/", "http://[::1/", "http://h:x/",
                         "https://u@/"}) {
    auto url = Url::parse(in);
    ASSERT_FALSE(url.has_value()) << in;
    EXPECT_TRUE(url.error().starts_with("invalid URL: ")) << url.error();
    EXPECT_GT(url.error().size(), std::string("invalid URL: ").size());
  }
}

TEST(Url, ParseAgainstABaseGivenAsText) {
  auto url = Url::parse("../x?y", "https://h/a/b/c");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://h/a/x?y");
  auto bad_base = Url::parse("x", "not a url");
  ASSERT_FALSE(bad_base.has_value());
  EXPECT_TRUE(bad_base.error().starts_with("invalid base URL: ")) << bad_base.error();
}

TEST(Url, InvalidUtf8IsReplacedNotKept) {
  // A stray continuation byte, a truncated sequence, an overlong '/' and an
  // encoded surrogate each become U+FFFD, so href is always valid UTF-8.
  const std::pair<std::string, std::string> rows[] = {
      {"https://h/\x80", "https://h/%EF%BF%BD"},
      {"https://h/a\xC3", "https://h/a%EF%BF%BD"},
      {"https://h/\xC0\xAF", "https://h/%EF%BF%BD%EF%BF%BD"},
      {"https://h/?\xED\xA0\x80", "https://h/?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://h/#\xF4\x90\x80\x80", "https://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://h/\xF0\x9F\x92\xA9", "https://h/%F0%9F%92%A9"},  // valid 4-byte stays
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(must_parse(in).href(), want);
  EXPECT_FALSE(Url::parse("https://\xFF/"));  // U+FFFD is not allowed in a domain
}

TEST(Url, TabsAndNewlinesAreRemovedEverywhere) {
  EXPECT_EQ(must_parse(" \thtt\np://ex\rample.com/p\ta?q\n#f\t ").href(),
            "http://example.com/pa?q#f");
}

TEST(Url, FileUrlsAndDriveLetters) {
  const Url base = must_parse("file:///C:/dir/file.txt");
  const std::pair<std::string, std::string> rows[] = {
      {"..", "file:///C:/"},
      {"../../..", "file:///C:/"},  // the drive letter is never popped
      {"/x", "file:///C:/x"},
      {"D|/x", "file:///D:/x"},
      {"//host/share", "file://host/share"},
      {"//localhost/x", "file:///x"},
      {"?q", "file:///C:/dir/file.txt?q"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(must_parse(in, &base).href(), want) << in;
  EXPECT_EQ(must_parse("file:c:\\foo\\bar").href(), "file:///c:/foo/bar");
  EXPECT_EQ(must_parse("file://C|/x").hostname(), "");
  EXPECT_EQ(must_parse("file:///x").origin(), "null");
}

TEST(Url, OriginOfBlobUrls) {
  EXPECT_EQ(must_parse("blob:https://h:8443/uuid").origin(), "https://h:8443");
  EXPECT_EQ(must_parse("blob:ws://h/").origin(), "null");
  EXPECT_EQ(must_parse("blob:not-a-url").origin(), "null");
}

TEST(Url, EqualityComparesParsedState) {
  EXPECT_EQ(must_parse("HTTP://H:80/a/../b"), must_parse("http://h/b"));
  EXPECT_NE(must_parse("http://h/b?"), must_parse("http://h/b"));
}

TEST(UrlSetters, HrefReportsFailureAndKeepsTheUrl) {
  Url url = must_parse("https://h/p");
  EXPECT_FALSE(url.set_href("not a url"));
  EXPECT_EQ(url.href(), "https://h/p");
  EXPECT_TRUE(url.set_href("http://other/"));
  EXPECT_EQ(url.href(), "http://other/");
}

TEST(UrlSetters, Table) {
  using Setter = void (Url::*)(std::string_view);
  struct Row {
    const char* href;
    Setter setter;
    const char* value;
    const char* want;
  };
  const Row rows[] = {
      // Special and non-special schemes do not mix; default port follows scheme.
      {"https://h:80/", &Url::set_protocol, "http", "http://h/"},
      {"https://h/", &Url::set_protocol, "sc", "https://h/"},
      {"https://h/", &Url::set_protocol, "HTTP:whatever", "http://h/"},
      {"https://u@h/", &Url::set_protocol, "file", "https://u@h/"},
      // The host setter applies the host even when the port part is bad.
      {"https://h:1/", &Url::set_host, "g:x", "https://g:1/"},
      {"https://h:1/", &Url::set_host, "g:2x", "https://g:2/"},
      {"https://h:1/", &Url::set_host, "g:443", "https://g/"},
      {"https://h/", &Url::set_host, "", "https://h/"},
      {"https://h/", &Url::set_hostname, "g:2", "https://h/"},
      {"https://h/", &Url::set_hostname, "[::1]", "https://[::1]/"},
      {"mailto:x", &Url::set_host, "h", "mailto:x"},
      {"https://h/", &Url::set_port, "", "https://h/"},
      {"https://h:8/", &Url::set_port, "", "https://h/"},
      {"https://h/", &Url::set_port, "65536", "https://h/"},
      {"https://h/", &Url::set_port, "x8", "https://h/"},
      {"file:///x", &Url::set_port, "8", "file:///x"},
      {"https://h/", &Url::set_username, "a@b:c", "https://a%40b%3Ac@h/"},
      {"https://h/", &Url::set_password, "p w", "https://:p%20w@h/"},
      {"file:///x", &Url::set_username, "u", "file:///x"},
      {"https://h/a", &Url::set_pathname, "b/../c?d#e", "https://h/c%3Fd%23e"},
      {"sc://h/a", &Url::set_pathname, "", "sc://h"},
      {"https://h/", &Url::set_search, "??a=#b", "https://h/??a=%23b"},
      {"https://h/?a#f", &Url::set_search, "", "https://h/#f"},
      {"https://h/", &Url::set_hash, "##x y", "https://h/##x%20y"},
      {"https://h/#x", &Url::set_hash, "", "https://h/"},
      {"https://h/", &Url::set_hash, "#", "https://h/#"},
  };
  for (const Row& row : rows) {
    Url url = must_parse(row.href);
    (url.*row.setter)(row.value);
    EXPECT_EQ(url.href(), row.want) << row.href << " <- " << row.value;
  }
}

TEST(UrlSetters, ClearingSearchOrHashDropsTrailingSpacesOfAnOpaquePath) {
  Url url = must_parse("sc:a #f");
  EXPECT_EQ(url.pathname(), "a");
  url = must_parse("sc:a b?q");
  url.set_search("");
  EXPECT_EQ(url.href(), "sc:a b");
}

// Parsing must stay linear: these inputs are quadratic for a naive parser
// (dot segments popping a copied path, '@' signs re-encoding the userinfo).
// Sixteen times the input costs about sixteen times as much, where quadratic
// parsing takes two hundred and fifty-six times.
TEST(Url, PathologicalInputsStayFast) {
  auto parse_all = [](int times) {
    std::string dots = "https://h/";
    for (int i = 0; i < times; ++i) dots += "a/../";
    std::string ats = "https://";
    for (int i = 0; i < times; ++i) ats += "u@";
    ats += "h/";
    const std::string long_query = "https://h/?" + std::string(20 * static_cast<std::size_t>(times), 'q');
    return [=] {
      EXPECT_EQ(must_parse(dots).pathname(), "/");
      EXPECT_EQ(must_parse(ats).hostname(), "h");
      EXPECT_EQ(must_parse(long_query).search().size(), long_query.size() - 10);
    };
  };
  const double ratio = quarn_desktop::testing::cpu_time_ratio(parse_all(50'000 / 16), parse_all(50'000));
  EXPECT_LT(ratio, 16.0 * 16 / 4) << "16 times the input cost " << ratio << " times as much";
}

}  // namespace
}  // namespace quarn_desktop::support
