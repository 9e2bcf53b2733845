#include "src/support/json_read.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <unordered_set>

namespace quarn_desktop::support {

std::string without_exception_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

namespace {

std::string quote_string(const std::string& s) {
  // Same escaping as the JSON writer, so control characters stay readable.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string trailing_nul_text(std::string_view text, std::size_t at) {
  const auto before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error while parsing value - unexpected NUL byte; expected end of input";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `s`, or 0 when it does not
// start with one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// Whether a JSON number's value is past the largest double, read as the
// parser reads it (whatever the process's locale says of the decimal point).
bool too_large_for_double(std::string_view number) {
  // The largest double has 309 digits before the point.
  if (number.size() < 309 && number.find_first_of("eE") == std::string_view::npos) return false;
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(number);
  return std::isinf(::strtod_l(copy.c_str(), nullptr, c_locale));
}

// Builds the value as the parser reports it and checks the strict rules on
// the way. The parser's own DOM builder with a callback rescans the parent
// container each time an object closes, and ordered_json finds a key by a
// linear search, so both cost time quadratic in the text; here each key is
// checked once against its own object.
// An object's members are gathered apart and moved into it once, when it
// closes: ordered_json keeps them in a vector of pairs whose key is const, so
// a growing object copies its members and all that lies beneath them, and
// nesting multiplies the copies.
// With `faults`, a repeated key or too deep a value below a member of the
// outermost object is that member's fault instead of the text's: the later of
// repeated keys is kept, and a value nested too deep is left out.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(std::size_t depth_limit, RepeatedKeys repeated, JsonInput* input, MemberFaults* faults = nullptr)
      : depth_limit_(depth_limit), repeated_(repeated), input_(input), faults_(faults) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  // Copied, not moved: the parser reuses the string's buffer for the next token.
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override;

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(without_exception_tag(e.what()));
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Unlike the object's own pairs, these move without a copy.
  using Member = std::pair<std::string, Json>;

  // The keys of a large object by their place in members_.
  struct KeyHash {
    const std::vector<Member>* members;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}((*members)[i].first); }
  };
  struct KeyEqual {
    const std::vector<Member>* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
  };
  using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;
  // Up to this many keys a search of the members beats hashing.
  static constexpr std::size_t kLinearKeys = 32;

  struct Open {
    bool object;
    std::size_t first;               // its first item in items_, or member in members_
    std::size_t target = 0;          // an object's member that the value after its last key goes to
    std::unique_ptr<KeyIndex> keys;  // objects past kLinearKeys members only
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Gives a finished value to the innermost open container.
  void place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().object) {
      members_[open_.back().target].second = std::move(value);
    } else {
      items_.push_back(std::move(value));
    }
  }

  bool put(Json&& value) {
    if (skipping_ == 0) place(std::move(value));
    return true;
  }

  void fault(std::string text) { faults_->try_emplace(member_key_, std::move(text)); }

  template <typename Number>
  bool number(Number value) {
    if (input_ != nullptr) {
      if (auto stand_in = input_->next_number()) return put(*stand_in);
    }
    return put(value);
  }

  bool open(bool object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= depth_limit_) {
      if (!faults_) return fail("recursion limit exceeded");
      fault("recursion limit exceeded");
      skipping_ = 1;
      return true;
    }
    open_.push_back({object, object ? members_.size() : items_.size(), 0, nullptr});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const bool object = open_.back().object;
    const std::size_t first = open_.back().first;
    open_.pop_back();
    Json value;
    if (object) {
      value = Json::object();
      auto& members = value.get_ref<Json::object_t&>();
      members.reserve(members_.size() - first);
      for (std::size_t i = first; i < members_.size(); ++i) {
        members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
      }
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
    } else {
      const auto from = items_.begin() + static_cast<std::ptrdiff_t>(first);
      value = Json::array_t(std::make_move_iterator(from), std::make_move_iterator(items_.end()));
      items_.erase(from, items_.end());
    }
    place(std::move(value));
    return true;
  }

  const std::size_t depth_limit_;
  const RepeatedKeys repeated_;
  JsonInput* const input_;
  Json root_;
  std::vector<Open> open_;
  // The contents of the open containers, innermost last.
  std::vector<Json> items_;
  std::vector<Member> members_;
  std::string error_;
  MemberFaults* const faults_;
  std::string member_key_;    // the outermost object's member being read
  std::size_t skipping_ = 0;  // containers open inside a value left out
};

bool StrictBuilder::key(string_t& name) {
  if (skipping_ > 0) return true;
  if (faults_ && open_.size() == 1) member_key_ = name;
  Open& top = open_.back();
  // The index holds positions, so the key goes in before it is looked up;
  // a key seen before comes out again.
  members_.emplace_back(name, nullptr);
  const std::size_t added = members_.size() - 1;
  std::size_t earlier = added;
  if (top.keys) {
    auto [at, inserted] = top.keys->insert(added);
    if (!inserted) earlier = *at;
  } else {
    for (std::size_t i = top.first; i < added; ++i) {
      if (members_[i].first == name) {
        earlier = i;
        break;
      }
    }
    if (earlier == added && added + 1 - top.first > kLinearKeys) {
      top.keys = std::make_unique<KeyIndex>(2 * (added + 1 - top.first), KeyHash{&members_}, KeyEqual{&members_});
      for (std::size_t i = top.first; i <= added; ++i) top.keys->insert(i);
    }
  }
  if (earlier != added) {
    members_.pop_back();
    if (faults_) {
      fault("duplicate field `" + name + "`");
    } else if (repeated_ == RepeatedKeys::Reject) {
      return fail("duplicate field `" + name + "`");
    }
    // The later value wins, in the place of the first.
  }
  top.target = earlier;
  return true;
}

}  // namespace

JsonInput::JsonInput(std::string_view text) : original_(text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) nul_ = at;
  // Walk the tokens as far as they are JSON: numbers stand outside strings,
  // and where the text stops being JSON the parser fails anyway.
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    const auto run = text.substr(i, end - i);
    if (number_length(run) == run.size() && too_large_for_double(run)) {
      if (rewritten_.empty()) rewritten_ = std::string(text);
      rewritten_.replace(i, run.size(), "0" + std::string(run.size() - 1, ' '));
      too_large_.push_back({ordinal, run.front() == '-'});
    }
    ++ordinal;
    i = end;
  }
}

std::optional<double> JsonInput::next_number() {
  const std::size_t ordinal = numbers_seen_++;
  if (next_too_large_ < too_large_.size() && too_large_[next_too_large_].ordinal == ordinal) {
    const bool negative = too_large_[next_too_large_++].negative;
    constexpr double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  return std::nullopt;
}

namespace {

std::expected<Json, std::string> parse_with(std::string_view text, std::size_t depth_limit, RepeatedKeys repeated,
                                            LargeNumbers large, MemberFaults* faults) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected("expected value at line 1 column 1 (byte-order mark)");
  }
  std::optional<JsonInput> input;
  if (large == LargeNumbers::Keep) input.emplace(text);
  const std::string_view parsed_text = input ? input->text() : text;
  StrictBuilder builder(depth_limit, repeated, input ? &*input : nullptr, faults);
  try {
    if (!Json::sax_parse(parsed_text.begin(), parsed_text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::unexpected(builder.error());
    }
  } catch (const Json::exception& e) {
    // The parser reports its faults to the builder; anything it throws is
    // still an answer, not an escape.
    return std::unexpected(without_exception_tag(e.what()));
  }
  // The parser takes a NUL byte for the end of the text. JSON text never
  // holds one (inside a string it must be escaped), so after a value that
  // parsed it can only be trailing content.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(trailing_nul_text(text, nul));
  }
  return builder.take();
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, std::size_t depth_limit,
                                                   RepeatedKeys repeated, LargeNumbers large) {
  return parse_with(text, depth_limit, repeated, large, nullptr);
}

std::expected<Json, std::string> parse_json_members(std::string_view text, MemberFaults& faults,
                                                    std::size_t depth_limit) {
  return parse_with(text, depth_limit, RepeatedKeys::KeepLast, LargeNumbers::Reject, &faults);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      // Only a number too large for a double reads as infinite.
      if (std::isinf(value.get<double>())) return "number out of range";
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

std::expected<double, std::string> read_f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type_text(value, "f64"));
  const double v = value.get<double>();
  if (!std::isfinite(v)) return std::unexpected(std::string("number out of range"));
  return v;
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u64");
  }
  return std::unexpected(invalid_type_text(value, "u64"));
}

std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(invalid_type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto v = read_string(value);
  if (!v) return std::unexpected(v.error());
  return std::optional(std::move(*v));
}

std::expected<std::optional<bool>, std::string> read_optional_bool(const Json& value) {
  if (value.is_null()) return std::optional<bool>{};
  auto v = read_bool(value);
  if (!v) return std::unexpected(v.error());
  return std::optional(*v);
}

std::expected<std::optional<double>, std::string> read_optional_f64(const Json& value) {
  if (value.is_null()) return std::optional<double>{};
  auto v = read_f64(value);
  if (!v) return std::unexpected(v.error());
  return std::optional(*v);
}

std::expected<std::optional<std::vector<std::string>>, std::string> read_optional_string_list(
    const Json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>{};
  auto v = read_string_list(value);
  if (!v) return std::unexpected(v.error());
  return std::optional(std::move(*v));
}

std::expected<std::size_t, std::string> read_choice(const Json& value, std::string_view enum_name,
                                                    std::span<const std::string_view> names) {
  auto unknown = [&](const std::string& name) {
    std::string msg = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
    return msg;
  };
  auto lookup = [&](const std::string& name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown(name));
  };
  if (value.is_string()) return lookup(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_type_text(value, "enum " + std::string(enum_name)));
    auto it = value.begin();
    auto index = lookup(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return std::unexpected(invalid_type_text(it.value(), "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type_text(value, "enum " + std::string(enum_name)));
}

std::expected<RecordReader, std::string> RecordReader::open(const Json& value, std::string_view record_name,
                                                            std::span<const std::string_view> fields) {
  if (value.is_object()) return RecordReader(&value, fields);
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements"));
    }
    return RecordReader(&value, fields);
  }
  return std::unexpected(invalid_type_text(value, "struct " + std::string(record_name)));
}

const Json* RecordReader::field(std::size_t index) const {
  if (value_->is_array()) return &(*value_)[index];
  auto it = value_->find(std::string(fields_[index]));
  return it == value_->end() ? nullptr : &*it;
}

std::expected<const Json*, std::string> RecordReader::required(std::size_t index) const {
  if (const Json* v = field(index)) return v;
  return std::unexpected("missing field `" + std::string(fields_[index]) + "`");
}

}  // namespace quarn_desktop::support
