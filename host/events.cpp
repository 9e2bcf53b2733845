/*
 * Works on UTF-8 text through ICU, where U8_NEXT decodes one code point per step and yields a
 * negative value for ill-formed bytes. is_valid_event_name checks each code point against a fixed
 * character class, and script_string_literal rebuilds the text as a quoted JavaScript literal in
 * ASCII only.
 */
#include "host/events.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace quarn_desktop::host {

bool is_valid_event_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    // Letters come from ICU's Alphabetic property, and digits from the three numeric general
    // categories below.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    switch (u_charType(c)) {
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER:
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string script_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto escape16 = [&out](unsigned unit) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;  // ill-formed input cannot reach the page as is
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || (c >= 0x7F && c <= 0xFFFF)) {
      escape16(static_cast<unsigned>(c));
    } else if (c > 0xFFFF) {
      UChar32 v = c - 0x10000;
      escape16(0xD800 + (v >> 10));
      escape16(0xDC00 + (v & 0x3FF));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quarn_desktop::host
