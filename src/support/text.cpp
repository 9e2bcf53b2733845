/*
 * UTF-8 helpers for validation, counting and cutting by character, lossy repair and case mapping.
 * Validation and repair both classify a lead byte with sequence_length and then check its
 * continuation bytes, with tighter bounds on the second byte that exclude overlong forms,
 * surrogates and code points above U+10FFFF. take_chars and count_chars step through the text
 * without validating it. to_lower_full hands the text to ICU with the root locale.
 */
#include "src/support/text.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace quarn_desktop::support {
namespace {

// Length of the UTF-8 sequence that starts with `lead`, 0 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 fall through to 0, since they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  // Lead bytes from 0xF5 up would encode values above U+10FFFF and also give 0.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    std::size_t len = sequence_length(c);
    // A stray lead byte, or a sequence cut off by the end of the text, fails.
    if (len == 0 || i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    // Only the first continuation byte carries these extra limits; e.g. E0 80 80 passes the
    // generic check above but is rejected here.
    if (len == 3) {
      if (c == 0xE0 && p[i + 1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
    } else if (len == 4) {
      if (c == 0xF0 && p[i + 1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[i + 1] >= 0x90) return false;  // above U+10FFFF
    }
    i += len;
  }
  return true;
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Moves over one character per turn; a stray byte counts as one character and advances one byte.
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[i]));
    i += len == 0 ? 1 : len;
  }
  // min covers a last sequence whose lead byte promises more bytes than the text still holds.
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Counts each byte that is not a continuation byte (10xxxxxx), so a stray lead byte also
    // counts as one character.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string to_lower_full(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale applies the language-neutral mapping, with no rules of a particular language.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, non-ASCII ones included, compares
    // unchanged.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace quarn_desktop::support

namespace quarn_desktop::support {

std::string to_utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    std::size_t len = sequence_length(c);
    if (len == 1) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Take as many bytes as still form the start of a valid sequence; a
    // broken sequence becomes one replacement character.
    std::size_t good = len == 0 ? 0 : 1;
    // A stray lead byte (len 0) skips this loop, so good stays 0.
    for (std::size_t k = 1; len != 0 && k < len && i + k < n; ++k) {
      unsigned char b = p[i + k];
      unsigned char lo = 0x80, hi = 0xBF;
      // The second byte gets the same tightened bounds as in is_valid_utf8; e.g. after E0 it must
      // lie in A0..BF.
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the valid prefix is skipped, so the byte that broke it starts the next turn. E.g. E2
      // 82 41: good is 2, one U+FFFD is written, then 'A' is copied.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace quarn_desktop::support
