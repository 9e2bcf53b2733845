#include "src/support/url_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn_desktop::support::url_detail {
namespace {

TEST(Ipv4, NumberFormsAndPartCounts) {
  struct Row {
    std::string in;
    std::optional<std::string> want;  // nullopt: failure
  };
  const Row rows[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"0300.0250.0.01", "192.168.0.1"},        // octal
      {"0xc0.0xA8.0x0.0x1", "192.168.0.1"},     // hex, either case
      {"0XC0.0xa8.0.1", "192.168.0.1"},
      {"192.168.1", "192.168.0.1"},             // last part fills 16 bits
      {"192.11010049", "192.168.0.1"},          // last part fills 24 bits
      {"3232235521", "192.168.0.1"},            // single number
      {"0xc0a80001", "192.168.0.1"},
      {"192.168.0.1.", "192.168.0.1"},          // one trailing dot is allowed
      {"0x", "0.0.0.0"},                        // empty hex digits are zero
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", std::nullopt},             // 2^32
      {"99999999999999999999999", std::nullopt},  // must not wrap around
      {"1.2.3.256", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.16777216", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4..", std::nullopt},              // only one trailing dot
      {"1..2", std::nullopt},
      {"08", std::nullopt},                     // 8 is not octal
      {"0x1g", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = parse_ipv4(row.in);
    if (!row.want) {
      EXPECT_FALSE(got.has_value()) << row.in << " gave " << serialize_ipv4(*got);
    } else {
      ASSERT_TRUE(got.has_value()) << row.in;
      EXPECT_EQ(serialize_ipv4(*got), *row.want) << row.in;
    }
  }
}

TEST(Ipv4, EndsInANumberDecidesWhetherIpv4ParsingApplies) {
  const std::pair<std::string, bool> rows[] = {
      {"example.com", false}, {"1.2.3.4", true},    {"a.1", true},
      {"a.0x1f", true},       {"a.0x", true},       {"a.0xg", false},
      {"a.1.", true},         {"1.a", false},       {".", false},
      {"", false},            {"a.09", true},  // all digits counts even if not octal
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ends_in_a_number(in), want) << in;
}

TEST(Ipv6, ParseAndCompressedSerialization) {
  struct Row {
    std::string in;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},        // longest run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},      // first of equal runs wins
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},   // a single zero is not compressed
      {"ABCD:0DB8::0001", "abcd:db8::1"},       // lower case, no leading zeros
      {"::ffff:192.168.0.1", "::ffff:c0a8:1"},  // embedded IPv4
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"::1.2.3.4.5", std::nullopt},
      {"::01.2.3.4", std::nullopt},  // no leading zeros in the IPv4 part
      {"::256.0.0.1", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},  // too many pieces with IPv4
      {"::g", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = parse_ipv6(row.in);
    if (!row.want) {
      EXPECT_FALSE(got.has_value()) << row.in << " gave " << serialize_ipv6(*got);
    } else {
      ASSERT_TRUE(got.has_value()) << row.in;
      EXPECT_EQ(serialize_ipv6(*got), *row.want) << row.in;
    }
  }
}

TEST(DomainToAscii, MappingAndTheErrorsThatAreIgnored) {
  struct Row {
    std::string in;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"Example.COM", "example.com"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},  // via ICU, result lower case
      {"\xEF\xBC\xA1.com", "a.com"},                       // full-width A maps to a
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},                  // nontransitional: keep sharp s
      {"a..b", "a..b"},                                     // empty label is not an error
      {"-x-.example", "-x-.example"},                       // hyphens are not checked
      {"ab--c.example", "ab--c.example"},
      {"\xC3\xA9.-x-", "xn--9ca.-x-"},                      // nor on the ICU path
      {std::string(70, 'a') + ".example", std::string(70, 'a') + ".example"},  // no DNS limits
      {"\xD7\x90" "1.example", "xn--1-zhc.example"},        // RTL label ending in a digit
      {"1\xD7\x90.example", std::nullopt},                  // but not starting with one
      {"xn--a", std::nullopt},                              // bad punycode
      {"xn--", std::nullopt},
      {"a\xE2\x80\x8D" "b", std::nullopt},                  // ZWJ outside a joining context
      {"a%b", std::nullopt},                                // forbidden domain code point
      {std::string("a\0b", 3), std::nullopt},
      {"a b", std::nullopt},
      {"\xFF", std::nullopt},                               // bad UTF-8 becomes U+FFFD
      {"", std::nullopt},
      {"\xC2\xAD", std::nullopt},                           // maps to nothing: empty result
  };
  for (const Row& row : rows) EXPECT_EQ(domain_to_ascii(row.in), row.want) << row.in;

  // A label far over 63 bytes through ICU: the length errors are ignored.
  auto long_result = domain_to_ascii("\xC3\xA9" + std::string(300, 'a'));
  ASSERT_TRUE(long_result.has_value());
  EXPECT_TRUE(long_result->starts_with("xn--"));
}

TEST(ParseHost, KindsOfHost) {
  struct Row {
    std::string in;
    bool opaque;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"EXAMPLE.com", false, "example.com"},
      {"ex%41mple.com", false, "example.com"},  // decoded before IDNA
      {"%F0%9F%92%A9.example", false, "xn--ls8h.example"},
      {"0x7f.1", false, "127.0.0.1"},
      {"1.2.3.4.", false, "1.2.3.4"},
      {"foo.09", false, std::nullopt},  // ends in a number but is not IPv4
      {"[::1]", false, "[::1]"},
      {"[::1]", true, "[::1]"},
      {"[::1", false, std::nullopt},
      {"[]", false, std::nullopt},
      {"EXAMPLE.com", true, "EXAMPLE.com"},  // opaque hosts keep case
      {"a%41b", true, "a%41b"},              // and escapes
      {"\xC3\xA9", true, "%C3%A9"},
      {"a b", true, std::nullopt},
      {"a<b", true, std::nullopt},
      {"a%b", true, "a%b"},  // '%' only forbidden in domains
      {"a%25b", false, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(parse_host(row.in, row.opaque), row.want) << row.in << " opaque=" << row.opaque;

  const char* why = nullptr;
  EXPECT_FALSE(parse_host("[::1", false, &why));
  ASSERT_NE(why, nullptr);
  EXPECT_STRNE(why, "");
}

}  // namespace
}  // namespace quarn_desktop::support::url_detail
