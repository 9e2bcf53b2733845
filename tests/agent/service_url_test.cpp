#include "src/agent/service_url.hpp"

#include <gtest/gtest.h>

#include "src/agent/inbox.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;

TEST(CheckServiceUrl, AcceptsHttpsAnywhereAndHttpOnlyToThisMachine) {
  const char* accepted[] = {
      "https://app.quarn.example",
      "https://example.com:8443/base/path?q=1#f",
      "https://10.0.0.1",
      "http://localhost",
      "http://localhost:3000/api",
      "HTTP://LOCALHOST:3000/",
      "http://LocalHost",
      "http://127.0.0.1:9",
      "http://[::1]:8080/x",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://127.1",            // the parser writes 127.0.0.1
      "http://0x7f.1",           // the parser writes 127.0.0.1
      "http://2130706433",       // the parser writes 127.0.0.1
      "http://evil.example@localhost:3000",  // the host is localhost
      "https://user:pass@host.example",
  };
  for (const char* url : accepted) EXPECT_TRUE(check_service_url(url)) << url;
}

TEST(CheckServiceUrl, RefusesEverythingElse) {
  const char* refused[] = {
      "http://example.com",
      "http://127.0.0.2",
      "http://localhost.",
      "http://localhost.localdomain",
      "http://[::ffff:127.0.0.1]",
      "http://0.0.0.0",
      "http://localhost@evil.example",
      "http://localhost:80@evil.example/",
      "http://127.0.0.1.evil.example",
      "localhost:3000",  // parses with the scheme "localhost"
      "wss://app.quarn.example",
      "ftp://localhost",
      "file:///etc/passwd",
      "javascript:alert(1)",
  };
  for (const char* url : refused) {
    auto checked = check_service_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), std::string("Refusing to send your token to ") + url + " over plain http.");
  }
}

TEST(CheckServiceUrl, UnparsableTextIsInvalid) {
  for (const char* url : {"", "app.quarn.example", "/api/mcp", "https://", "http://exa mple.com", "https://[::1"}) {
    auto checked = check_service_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "Invalid Quarn URL.") << url;
  }
}

TEST(McpResultOk, Table) {
  struct Case {
    const char* answer;
    bool ok;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", true},
      {R"({"error":null})", false},
      {R"({"error":{"code":-32600}})", false},
      {R"({"error":1,"result":{}})", false},
      {R"({"result":{"isError":true}})", false},
      {R"({"result":{"isError":false}})", true},
      {R"({"result":{"isError":"true"}})", true},
      {R"({"result":{"isError":1}})", true},
      {R"({"result":{}})", true},
      {R"({"result":[true]})", true},
      {"{}", true},
      {"null", true},
      {"[]", true},
      {"\"error\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_result_ok(Json::parse(c.answer)), c.ok) << c.answer;
}

TEST(ServiceEndpoint, RemovesEveryTrailingSlash) {
  EXPECT_EQ(service_endpoint("https://q.example", "/api/mcp"), "https://q.example/api/mcp");
  EXPECT_EQ(service_endpoint("https://q.example/", "/api/mcp"), "https://q.example/api/mcp");
  EXPECT_EQ(service_endpoint("https://q.example/base///", "/api/mcp/inbox"), "https://q.example/base/api/mcp/inbox");
}

TEST(AttachmentUrl, MissingNullNumberEmptyAndRefused) {
  EXPECT_EQ(attachment_url_missing().error(), "Attachment URL is missing.");
  struct Case {
    const char* item;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({"url":"https://files.example/a.png","name":"a.png"})", nullptr},
      {R"({"name":"a"})", "Attachment URL is missing."},
      {R"({"url":null})", "Attachment URL is missing."},
      {R"({"url":5})", "Attachment URL is missing."},
      {R"("https://files.example/a.png")", "Attachment URL is missing."},
      {R"({"url":""})", "Invalid Quarn URL."},
      {R"({"url":"http://files.example/a"})", "Refusing to send your token to http://files.example/a over plain http."},
  };
  for (const auto& c : cases) {
    auto url = attachment_url(Json::parse(c.item));
    if (c.error == nullptr) {
      EXPECT_TRUE(url) << c.item;
    } else {
      ASSERT_FALSE(url) << c.item;
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quarn_desktop::agent
