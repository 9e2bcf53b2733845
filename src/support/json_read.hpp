#pragma once
// Strict JSON reading and typed extraction.
//
// The page, the service and the files we own all reach us as JSON text. We read
// it strictly (no byte-order mark, no repeated key, nothing after the value, a
// bounded nesting depth) and take typed values out of it with error texts that
// name what was found and what was expected, e.g.
//   invalid type: integer `5`, expected a string
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_desktop::support {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultJsonDepthLimit = 128;

enum class RepeatedKeys { Reject, KeepLast };

// A number too large for a double (1e999) is well-formed JSON. `Reject` fails
// the whole text for it; `Keep` reads it as an infinite float, which no typed
// reader below takes, so a record still refuses it where it reads it but
// passes over it in a member it ignores.
enum class LargeNumbers { Reject, Keep };

// The text as the JSON parser must be given it. The parser takes a NUL byte
// for the end of the text and refuses the whole text at a number too large
// for a double. Here each such number is written as "0" padded with spaces
// (same length, so positions in messages stay right), and the reader asks, for
// each number the parser reports, in text order, whether it was one of them.
class JsonInput {
 public:
  explicit JsonInput(std::string_view text);

  // What the parser reads.
  std::string_view text() const { return rewritten_.empty() ? original_ : std::string_view(rewritten_); }
  // Where the first NUL byte lies. JSON text never holds one (inside a string
  // it must be escaped), so any is an error.
  std::optional<std::size_t> nul() const { return nul_; }
  // Call once per number the parser reports, in order: for a number that was
  // too large for a double, the value that stands for it (infinity with its
  // sign); none for any other.
  std::optional<double> next_number();

 private:
  struct TooLarge {
    std::size_t ordinal;  // among all the numbers of the text
    bool negative;
  };
  std::string_view original_;
  std::string rewritten_;  // empty when nothing needed rewriting
  std::vector<TooLarge> too_large_;
  std::size_t numbers_seen_ = 0;
  std::size_t next_too_large_ = 0;
  std::optional<std::size_t> nul_;
};

// Parses one JSON value. Fails on a leading byte-order mark, a key repeated in
// one object (unless `repeated` is KeepLast: the later value wins), anything
// but white space after the value, invalid UTF-8, nesting deeper than
// `depth_limit` arrays/objects, or (unless `large` is Keep) a number too
// large for a double.
std::expected<Json, std::string> parse_json_strict(std::string_view text,
                                                   std::size_t depth_limit = kDefaultJsonDepthLimit,
                                                   RepeatedKeys repeated = RepeatedKeys::Reject,
                                                   LargeNumbers large = LargeNumbers::Reject);

// Faults of single members of an object, by the member's key.
using MemberFaults = std::map<std::string, std::string, std::less<>>;

// Parses an object whose members are read one by one (a command's named
// arguments), so that a fault inside one member fails that member alone: a
// key repeated in any object, or nesting deeper than `depth_limit`, is added
// to `faults` under the key of the outermost object's member that holds it
// (its first fault only, with parse_json_strict's text) instead of failing
// the text; the later of repeated keys is kept, and a value nested too deep
// is left out. Any other fault fails the text as in parse_json_strict.
std::expected<Json, std::string> parse_json_members(std::string_view text, MemberFaults& faults,
                                                    std::size_t depth_limit = kDefaultJsonDepthLimit);

// A JSON library message without the tag it starts with
// ("[json.exception.parse_error.101] "): what was wrong, and where.
std::string without_exception_tag(std::string_view what);

// How a value is named in a type-mismatch message: "integer `5`",
// "string \"abc\"", "boolean `true`", "null", "sequence", "map", ...
std::string describe_json_value(const Json& value);

// "invalid type: <found>, expected <expected>".
std::string invalid_type_text(const Json& found, std::string_view expected);

std::expected<std::string, std::string> read_string(const Json& value);
std::expected<bool, std::string> read_bool(const Json& value);
std::expected<double, std::string> read_f64(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value);
// Null reads as none.
std::expected<std::optional<std::string>, std::string> read_optional_string(const Json& value);
std::expected<std::optional<bool>, std::string> read_optional_bool(const Json& value);
std::expected<std::optional<double>, std::string> read_optional_f64(const Json& value);
std::expected<std::optional<std::vector<std::string>>, std::string> read_optional_string_list(
    const Json& value);

// A unit-only choice by name: a string equal to one of `names`, or an object
// whose only key is such a name with a null value. Returns the index in names.
// `enum_name` names the type in messages ("enum CloseChoice").
std::expected<std::size_t, std::string> read_choice(const Json& value, std::string_view enum_name,
                                                    std::span<const std::string_view> names);

// Decodes a record from an object (keys matched exactly, unknown keys ignored)
// or from an array holding exactly one value per field, in field order.
class RecordReader {
 public:
  // `record_name` as it appears in messages, e.g. "OverlayOpen".
  static std::expected<RecordReader, std::string> open(const Json& value, std::string_view record_name,
                                                       std::span<const std::string_view> fields);

  // The value of field `index`, or nullptr when the object lacks it.
  const Json* field(std::size_t index) const;
  // Like field(), but a missing field is the error "missing field `name`".
  std::expected<const Json*, std::string> required(std::size_t index) const;

 private:
  RecordReader(const Json* value, std::span<const std::string_view> fields)
      : value_(value), fields_(fields) {}
  const Json* value_;
  std::span<const std::string_view> fields_;
};

}  // namespace quarn_desktop::support
