#pragma once
// Loads the web-platform-tests JSON files shipped in the shared test data.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quarn_desktop::support::testing {

// The data uses \uD800-style escapes for lone surrogates, which have no
// UTF-8 form. The URL API sees such strings only after they have become
// U+FFFD (USVString conversion), so rewrite them to \uFFFD before parsing;
// the JSON reader would reject them otherwise.
inline std::string replace_lone_surrogate_escapes(const std::string& in) {
  auto hex4 = [&](size_t at) -> long {
    if (at + 6 > in.size() || in[at] != '\\' || in[at + 1] != 'u') return -1;
    return std::stol(in.substr(at + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    long cp = hex4(i);
    if (cp < 0xd800 || cp > 0xdfff) {  // any other escape, copied whole
      out.append(in, i, 2);
      ++i;
      continue;
    }
    long next = cp <= 0xdbff ? hex4(i + 6) : -1;
    if (next >= 0xdc00 && next <= 0xdfff) {
      out.append(in, i, 12);
      i += 11;
    } else {
      out += "\\uFFFD";
      i += 5;
    }
  }
  return out;
}

inline nlohmann::json load_wpt_json(const std::string& name) {
  const std::string path = std::string(QUARN_WPT_DIR) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()));
}

}  // namespace quarn_desktop::support::testing
