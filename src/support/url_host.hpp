#pragma once
// Host parsing for Url: domains (through IDNA), IPv4, IPv6 and opaque hosts.
// Internal to quarn_support; exposed in a header so the tests can reach the
// pieces directly.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_desktop::support::url_detail {

using Ipv6Address = std::array<uint16_t, 8>;

// Parses a host as the URL parser does and returns its serialization
// (IPv6 in brackets, IPv4 dotted decimal, domains lower-case ASCII, opaque
// hosts percent-encoded). `input` is UTF-8 and may contain %XX escapes.
// On failure returns nullopt and sets `*error` to a short reason.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque,
                                      const char** error = nullptr);

// UTS #46 ToASCII with the URL parser's (non-strict) options: no STD3 rules,
// no hyphen or DNS length checks. Input is the already percent-decoded
// domain (bytes; invalid UTF-8 becomes U+FFFD).
std::optional<std::string> domain_to_ascii(std::string_view domain);

std::optional<uint32_t> parse_ipv4(std::string_view input);
std::optional<Ipv6Address> parse_ipv6(std::string_view input);
std::string serialize_ipv4(uint32_t address);
std::string serialize_ipv6(const Ipv6Address& address);  // without brackets

// Whether the URL parser would treat this ASCII domain as an IPv4 address.
bool ends_in_a_number(std::string_view domain);

}  // namespace quarn_desktop::support::url_detail
