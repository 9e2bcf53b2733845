#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_desktop::support {

// The code point sets a URL component escapes. Each set contains the ones
// before it except where noted; every set escapes all non-ASCII bytes.
enum class PercentEncodeSet : uint8_t {
  c0_control,     // C0 controls and everything above '~'
  fragment,       // + space " < > `
  query,          // C0 + space " # < >
  special_query,  // query + '
  path,           // query + ? ^ ` { }
  userinfo,       // path + / : ; = @ [ \ ] |
  component,      // userinfo + $ % & + ,
  form_urlencoded // component + ! ' ( ) ~
};

// True when the ASCII byte `c` must be escaped in `set`. Bytes >= 0x80 are
// always escaped.
bool in_percent_encode_set(unsigned char c, PercentEncodeSet set);

// Appends the UTF-8 text `in` to `out`, escaping bytes that are in `set` as
// %XX (upper-case hex).
void percent_encode_append(std::string& out, std::string_view in, PercentEncodeSet set);
std::string percent_encode(std::string_view in, PercentEncodeSet set);

// Decodes %XX sequences; a '%' not followed by two hex digits stays as is.
// The result is bytes, not necessarily valid UTF-8.
std::string percent_decode(std::string_view in);

}  // namespace quarn_desktop::support
