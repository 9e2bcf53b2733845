/*
 * Checks the MCP client's wire forms and its single tools/call request against servers running in
 * this process. The plain helpers come first: unpadded base64url, the origin header JSON and its
 * encoded value, the sorted JSON-RPC envelope and the Retry-After wait table. The McpCall fixture
 * then drives ServiceClient::call_mcp_tool through a FakeService whose handler each test replaces.
 * It reads back the recorded requests and the FakeClock's sleeps to see which failures are retried
 * and for how long. RawServer supplies replies too broken for an HTTP library to produce, and the
 * last tests cover redirects, proxies and key checks.
 */
#include "src/agent/mcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/agent/service_url.hpp"
#include "tests/agent/fake_service.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::Json;
using testing::FakeClock;
using testing::FakeService;

// Reverses base64url_encode for the tests' own use. Each alphabet character adds six bits to acc,
// and a byte is emitted whenever eight or more bits are pending, so unpadded input decodes and the
// spare bits of a final partial group are dropped. Any character outside the alphabet, padding '='
// included, returns the marker "<invalid>" instead of a partial result. Example: "Zg" gives 25
// then 32, so acc becomes 25*64+32 = 1632 with 12 bits; one byte 1632>>4 = 102, 'f', is emitted
// and four bits remain.
std::string base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return "<invalid>";
    // Older bits shift out of the 32-bit accumulator, but after each emit fewer than eight bits
    // are pending, so only bits already used are lost.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(McpWireForms, Base64Url) {
  // Outputs carry no '=' padding: one input byte gives two characters and two bytes give three.
  // The last case produces only '-' and '_', the two characters where base64url differs from plain
  // base64.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "-_-_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64url_encode(in), out);
}

TEST(McpWireForms, OriginHeaderBytes) {
  // Keys come out in a fixed sorted order. An absent workspace is JSON null, while an empty one
  // stays an empty string.
  EXPECT_EQ(origin_header_json("claude-code", std::nullopt),
            R"({"agent":"claude-code","client":"quarn-desktop","surface":"quarn-desktop","workspace":null})");
  EXPECT_EQ(origin_header_json("cursor", std::string("")),
            R"({"agent":"cursor","client":"quarn-desktop","surface":"quarn-desktop","workspace":""})");
  // Quotes and the newline in the workspace are escaped, while the non-ASCII bytes pass through
  // unescaped.
  EXPECT_EQ(origin_header_json("codex", std::string("/home/u/\"r\xC3\xA9po\"\n")),
            "{\"agent\":\"codex\",\"client\":\"quarn-desktop\",\"surface\":\"quarn-desktop\","
            "\"workspace\":\"/home/u/\\\"r\xC3\xA9po\\\"\\n\"}");
  // origin_header_value is checked against a fixed string here; the request test further down
  // decodes the sent header back to the JSON form.
  EXPECT_EQ(origin_header_value("claude-code", std::nullopt),
            "eyJhZ2VudCI6ImNsYXVkZS1jb2RlIiwiY2xpZW50IjoicXVhcm4tZGVza3RvcCIsInN1cmZhY2UiOiJxdWFybi1kZXNrdG9wIiwid29y"
            "a3NwYWNlIjpudWxsfQ");
}

TEST(McpWireForms, EnvelopeSortsEveryObject) {
  Json args = Json::parse(R"({"status":"in_progress","key":"job-1","title":"T\u0001","detail":{"z":1,"a":[{"y":2,"b":3}]}})");
  EXPECT_EQ(mcp_envelope("upsert_work", args),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"detail":{"a":[{"b":3,"y":2}],"z":1},)"
            R"("key":"job-1","status":"in_progress","title":"T\u0001"},"name":"upsert_work"}})");
}

TEST(McpWireForms, RetryAfterWaits) {
  // The wait is the header's whole seconds plus one, capped at 61: "5" gives 6, and "60" or more
  // gives 61. Surrounding spaces and a single leading '+' are accepted. A '-' sign, a fraction, a
  // date, a suffix, a hex form, empty or non-ASCII text, a value past the 64-bit maximum or a
  // missing header all fall back to 11.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 1},      {"5", 6},        {" 5 ", 6},      {"+5", 6},     {"-5", 11},     {"2.5", 11},
      {"60", 61},    {"3600", 61},    {"18446744073709551615", 61},   {"18446744073709551616", 11},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 11},           {"", 11},      {"5s", 11},     {"\xC3\xA9", 11},
      {"++5", 11},   {"0x10", 11},
  };
  for (const auto& [value, wait] : cases) {
    EXPECT_EQ(retry_after_wait_seconds({{"retry-after", value}}), wait) << value;
  }
  EXPECT_EQ(retry_after_wait_seconds({}), 11u);
  EXPECT_EQ(retry_after_wait_seconds({{"Retry-After", "x"}, {"Retry-After", "3"}}), 11u);  // only the first counts
}

// Each test installs its own handler on service_, then reads back what the service recorded and
// what the client slept. The fake clock's waits pass at once, so retries cost no real time.
class McpCall : public ::testing::Test {
 protected:
  // The token becomes the Bearer key, and kind is the agent named in the origin header, as the
  // request test shows.
  AgentFile settings(const std::string& url) {
    AgentFile f;
    f.url = url;
    f.token = "key-123";
    f.kind = "claude-code";
    return f;
  }
  // Calls claim_command with arguments {"id":"job-1"}; workspace ends up in the X-Quarn-Origin
  // header.
  std::expected<Json, std::string> call(const AgentFile& f, std::optional<std::string> workspace = std::nullopt) {
    return client_.call_mcp_tool(f, "claim_command", Json{{"id", "job-1"}}, workspace);
  }
  std::string endpoint() const { return service_.url() + "/api/mcp"; }

  FakeService service_;
  FakeClock clock_;
  // The service answers at once, but on a busy machine may not within a
  // second or two; only the tests of time-outs shorten these.
  HttpLimits limits_{quarn_desktop::testing::kHang, quarn_desktop::testing::kHang, 5};
  // Declared after clock_ and limits_, so both exist when the client is built. Tests that change
  // limits_ build their own client and do not use this one.
  ServiceClient client_{clock_, limits_};
};

TEST_F(McpCall, SendsTheRequestAndReturnsTheAnswerUnjudged) {
  service_.on_request([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", "application/json");
  });
  // The trailing slashes on the URL are dropped, so the path is exactly /api/mcp. A JSON-RPC error
  // still counts as a successful call; judging it is left to mcp_result_ok.
  auto answer = call(settings(service_.url() + "///"), std::string("/srv/web"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(mcp_result_ok(*answer));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/mcp");
  EXPECT_EQ(r.header("Authorization"), "Bearer key-123");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "quarn-desktop (desk runner)");
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(base64url_decode(r.header("X-Quarn-Origin")),
            R"({"agent":"claude-code","client":"quarn-desktop","surface":"quarn-desktop","workspace":"/srv/web"})");
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"job-1"},"name":"claim_command"}})");
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(McpCall, EmptyObjectAndNullAreAnswers) {
  // White space around a single value is allowed, and any JSON value, not only an object, is
  // returned as it was sent.
  for (const char* body : {"{}", "null", " [1] \n"}) {
    service_.on_request([body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto answer = call(settings(service_.url()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json::parse(body));
  }
}

TEST_F(McpCall, GzipAnswersAreUndone) {
  // The 4000 repeated bytes give the server something worth compressing; the parsed answer must
  // still equal the original body.
  const std::string body = R"({"result":{"content":")" + std::string(4000, 'z') + R"("}})";
  service_.on_request([&](const httplib::Request&, httplib::Response& res) {
    // cpp-httplib compresses JSON for a client that asks for gzip.
    res.set_content(body, "application/json");
  });
  auto answer = call(settings(service_.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json::parse(body));
}

TEST_F(McpCall, ClientErrorsEndAtOnce) {
  // Client errors are not retried: each status costs one request and no sleeps. The error names
  // the endpoint without the trailing slash and leaves out the response body.
  for (int status : {401, 404, 400}) {
    service_.on_request([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("secret detail", "text/plain");
    });
    auto before = service_.requests().size();
    auto answer = call(settings(service_.url() + "/"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), endpoint() + ": status code " + std::to_string(status));
    EXPECT_EQ(service_.requests().size(), before + 1);
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(McpCall, OverloadAnswersWaitAsAskedThenGiveUp) {
  // There is no Retry-After header, so each wait falls back to 11 s. That gives three waits
  // between four attempts before the 429 is reported.
  service_.on_request([](const httplib::Request&, httplib::Response& res) { res.status = 429; });
  auto answer = call(settings(service_.url()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), endpoint() + ": status code 429");
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{seconds(11), seconds(11), seconds(11)}));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);  // identical attempts, id 1
}

TEST_F(McpCall, RetryAfterFormsAndRecovery) {
  int calls = 0;
  const char* waits[] = {"0", " 7 ", "Wed, 21 Oct 2015 07:28:00 GMT"};
  // Each failing answer asks for a different Retry-After: "0" waits 1 s, " 7 " waits 8 s and the
  // date form falls back to 11 s. The fourth answer succeeds, which shows that 503, 500 and 429
  // are all retried.
  service_.on_request([&](const httplib::Request&, httplib::Response& res) {
    int n = calls++;
    if (n < 3) {
      res.status = n == 0 ? 503 : n == 1 ? 500 : 429;
      res.set_header("Retry-After", waits[n]);
      res.set_content(std::string(100000, 'x'), "text/plain");  // never read
      return;
    }
    res.set_content(R"({"result":{}})", "application/json");
  });
  auto answer = call(settings(service_.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{seconds(1), seconds(8), seconds(11)}));
}

TEST_F(McpCall, ConnectionRefusedWaitsTwoFourSix) {
  // The port was bound a moment ago and is now closed, so connecting to it is refused.
  int port;
  {
    FakeService gone;  // a port that just closed
    port = gone.port();
  }
  auto answer = call(settings("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(answer);
  // rfind from position 0 checks only that the error begins with the endpoint and the failure
  // kind.
  EXPECT_EQ(answer.error().rfind("http://127.0.0.1:" + std::to_string(port) + "/api/mcp: Connection Failed", 0), 0u)
      << answer.error();
  // Transport failures use a fixed schedule of 2, 4 and 6 seconds, unlike the 11 s of a 429
  // without a header.
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{seconds(2), seconds(4), seconds(6)}));
}

TEST_F(McpCall, BodiesThatAreNotOneJsonValueEndAtOnce) {
  // Each of these is refused as unreadable JSON after a single request, with no retry: an empty
  // body, text that is not JSON, two values, a value cut short, and a body with three bytes before
  // the object.
  for (const char* body : {"", "not json", "{} {}", "{\"a\":", "\xEF\xBB\xBF{}"}) {
    service_.on_request([body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto before = service_.requests().size();
    auto answer = call(settings(service_.url()));
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error().rfind("Failed to read JSON: ", 0), 0u) << answer.error();
    EXPECT_EQ(service_.requests().size(), before + 1);
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(McpCall, BodyCutShortIsAReadFailureWithoutRetry) {
  service_.on_request([](const httplib::Request&, httplib::Response& res) {
    // The declared length is 1000, but only five bytes are written before the provider returns
    // false.
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"a\":", 5);
        return true;
      }
      return false;  // the connection closes with most of the body missing
    });
  });
  auto answer = call(settings(service_.url()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to read JSON: ", 0), 0u) << answer.error();
  // There is one request because a short body counts as a read failure, not a transport failure,
  // so it is not retried.
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(McpCall, RepeatedNameInTheAnswerKeepsTheLastValue) {
  service_.on_request([](const httplib::Request&, httplib::Response& res) {
    // With a repeated key the parser keeps the last value, so isError reads false and the result
    // counts as ok.
    res.set_content(R"({"result":{"isError":true,"isError":false}})", "application/json");
  });
  auto answer = call(settings(service_.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(mcp_result_ok(*answer));
}

// A server that answers every connection with `reply` and closes it.
class RawServer {
 public:
  // Binds port 0 on the loopback address so the system picks a free port, which getsockname then
  // reads back into port_. The accept thread serves one connection at a time: it reads once, up to
  // 4096 bytes, sends reply_ whatever the request was, and closes. It ends only when accept fails.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // reply_ and port_ are set before the thread starts, so the thread reads them without locking.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept fail, which ends the thread.
  // Without that step, join would wait forever.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(McpCall, MalformedHeadsAreTransportFailures) {
  // The first reply has a status line that is not HTTP; the second has a Content-Length that is
  // not a number.
  const std::pair<const char*, const char*> cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", ": Bad Status"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n{}", ": Bad Header"},
  };
  for (const auto& [reply, kind] : cases) {
    RawServer raw(reply);
    FakeClock clock;
    // A fresh clock and client for each case, so each case's sleeps are counted on their own.
    ServiceClient client(clock, limits_);
    auto answer = client.call_mcp_tool(settings(raw.url()), "claim_command", Json::object(), std::nullopt);
    ASSERT_FALSE(answer) << reply;
    EXPECT_EQ(answer.error().rfind(raw.url() + "/api/mcp" + kind, 0), 0u) << answer.error();
    // Broken heads are transport failures and are retried on the 2, 4, 6 second schedule.
    EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{seconds(2), seconds(4), seconds(6)}));
  }
}

TEST_F(McpCall, StallBeforeTheAnswerIsATransportFailure) {
  // Short limits make the stall trip them quickly. The new client is built after the change and
  // used in place of client_.
  limits_ = {milliseconds(300), milliseconds(300), 5};
  ServiceClient client(clock_, limits_);
  service_.on_request([this](const httplib::Request&, httplib::Response& res) {
    service_.stall(quarn_desktop::testing::kHang);  // until the test ends
    res.set_content("{}", "application/json");
  });
  auto answer = client.call_mcp_tool(settings(service_.url()), "claim_command", Json::object(), std::nullopt);
  ASSERT_FALSE(answer);
  // A stall before any answer is a network error and is retried like other transport failures.
  EXPECT_EQ(answer.error().rfind(endpoint() + ": Network Error", 0), 0u) << answer.error();
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{seconds(2), seconds(4), seconds(6)}));
  // Ends the stalls before service_ is destroyed.
  service_.release_stalls();
}

TEST_F(McpCall, StallInTheBodyTimesOutWithoutRetry) {
  limits_ = {milliseconds(300), milliseconds(300), 5};
  ServiceClient client(clock_, limits_);
  service_.on_request([this](const httplib::Request&, httplib::Response& res) {
    // The provider is chunked, so the first five bytes reach the client before the stall.
    res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"a\":", 5);
        return true;
      }
      service_.stall(quarn_desktop::testing::kHang);  // until the test ends
      sink.done();
      return true;
    });
  });
  auto answer = client.call_mcp_tool(settings(service_.url()), "claim_command", Json::object(), std::nullopt);
  ASSERT_FALSE(answer);
  // Once part of the body has arrived, a time-out is reported without the endpoint and is not
  // retried.
  EXPECT_EQ(answer.error(), "timed out reading response");
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
  service_.release_stalls();
}

// The first redirect stays on the service and is followed. The second points to another server and
// is refused before anything is sent there.
TEST_F(McpCall, RedirectsStayWithinTheServiceOrigin) {
  FakeService other;
  other.on_request([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  service_.on_request([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/mcp") {
      res.set_redirect("/moved/mcp", 307);
    } else if (req.path == "/moved/mcp") {
      res.set_redirect(other.url() + "/api/mcp", 308);
    }
  });
  auto answer = call(settings(service_.url()));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Redirect Refused"), std::string::npos) << answer.error();
  EXPECT_TRUE(other.requests().empty());  // the key never reached the other origin
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");  // 307 keeps the method, body and key
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer key-123");
  // A refused redirect ends the call without any retry.
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(McpCall, SameOriginRedirectIsFollowedAndNamedInStatusErrors) {
  service_.on_request([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/mcp") {
      res.set_redirect("/v2/mcp", 308);
    } else {
      res.status = 404;
    }
  });
  auto answer = call(settings(service_.url()));
  ASSERT_FALSE(answer);
  // The error names the URL actually reached and, in brackets, the endpoint the call started at.
  EXPECT_EQ(answer.error(), service_.url() + "/v2/mcp: status code 404 (redirected from " + endpoint() + ")");
}

TEST_F(McpCall, EndlessRedirectsAreTooMany) {
  // Every answer redirects to a longer path on the same origin, so the chain never ends.
  service_.on_request([](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path + "x", 307); });
  auto answer = call(settings(service_.url()));
  ASSERT_FALSE(answer);
  // Unlike a refused redirect, Too Many Redirects is retried, for four attempts in all.
  EXPECT_NE(answer.error().find("Too Many Redirects"), std::string::npos) << answer.error();
  EXPECT_EQ(service_.requests().size(), 4u * 6u);  // six requests per attempt, four attempts
}

TEST_F(McpCall, ProxySettingsFromTheEnvironmentAreIgnored) {
  // Both proxies point at port 1, where nothing is expected to listen. Clearing no_proxy and
  // NO_PROXY leaves nothing to exempt the loopback address, so success with a single request shows
  // the proxy settings were not used.
  testing::EnvVar lower("http_proxy", std::string("http://127.0.0.1:1"));
  testing::EnvVar all("ALL_PROXY", std::string("http://127.0.0.1:1"));
  testing::EnvVar none("no_proxy", std::nullopt);
  testing::EnvVar none_upper("NO_PROXY", std::nullopt);
  service_.on_request([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto answer = call(settings(service_.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(McpCall, AnotherHostNameForTheSameServerIsAnotherOrigin) {
  service_.on_request([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/mcp") res.set_redirect("http://localhost:" + std::to_string(service_.port()) + "/x", 307);
  });
  auto answer = call(settings(service_.url()));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Redirect Refused"), std::string::npos) << answer.error();
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(McpCall, UnsendableKeyIsRefusedBeforeAnyRequest) {
  // A CR LF pair, a NUL, non-ASCII bytes and DEL each make the key unusable in a header. The NUL
  // case is built with an explicit length because a literal would end the string at the NUL.
  for (const std::string& key : std::vector<std::string>{"key\r\nX-Evil: 1", std::string("key\0x", 5), "k\xC3\xA9y", "key\x7F"}) {
    AgentFile f = settings(service_.url());
    f.token = key;
    auto answer = call(f);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), endpoint() + ": Bad Header: Authorization");
  }
  // Every key is refused before any connection, so no request is recorded.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(McpCall, KeyNeverGoesOverPlainHttpElsewhere) {
  auto answer = call(settings("http://quarn.invalid"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Refusing to send your token to http://quarn.invalid over plain http.");
  EXPECT_TRUE(clock_.sleeps().empty());
}

}  // namespace
}  // namespace quarn_desktop::agent
