// Conformance runs over the web-platform-tests URL data. Each file is one
// TEST that reports every mismatching case and prints a pass count.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/support/url.hpp"
#include "tests/support/wpt_data.hpp"

namespace quarn_desktop::support {
namespace {

using nlohmann::json;
using testing::load_wpt_json;

// Cases known not to pass. urltestdata.json cases are keyed by input.
const std::map<std::string, std::string> kUrlExclusions = {};

// setters_tests.json cases are keyed by setter and index (the file is pinned
// by hash); the href is checked too so that a replaced file shows up here.
struct SetterExclusion {
  std::string setter;
  size_t index;
  std::string href;
  std::string reason;
};
const std::vector<SetterExclusion> kSetterExclusions = {
    {"pathname", 9, "a:/",
     "setters_tests.json is older than urltestdata.json and still expects '^' to stay "
     "unescaped in paths; urltestdata.json expects %5E, which this parser follows"},
};

const SetterExclusion* find_setter_exclusion(const std::string& setter, size_t index,
                                             const std::string& href) {
  for (const auto& ex : kSetterExclusions)
    if (ex.setter == setter && ex.index == index && ex.href == href) return &ex;
  return nullptr;
}

std::string getter(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "origin") return url.origin();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username();
  if (name == "password") return url.password();
  if (name == "host") return url.host();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  ADD_FAILURE() << "unknown getter " << name;
  return {};
}

void apply_setter(Url& url, const std::string& name, const std::string& value) {
  if (name == "href") url.set_href(value);
  else if (name == "protocol") url.set_protocol(value);
  else if (name == "username") url.set_username(value);
  else if (name == "password") url.set_password(value);
  else if (name == "host") url.set_host(value);
  else if (name == "hostname") url.set_hostname(value);
  else if (name == "port") url.set_port(value);
  else if (name == "pathname") url.set_pathname(value);
  else if (name == "search") url.set_search(value);
  else if (name == "hash") url.set_hash(value);
  else ADD_FAILURE() << "unknown setter " << name;
}

const char* const kComponents[] = {"href",     "origin", "protocol", "username",
                                   "password", "host",   "hostname", "port",
                                   "pathname", "search", "hash"};

// The pinned files have no surrogate escapes today, but a newer copy may.
TEST(WptData, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> rows[] = {
      {R"("a\uD800b")", R"("a\uFFFDb")"},
      {R"("\uDC00")", R"("\uFFFD")"},
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},  // a pair is kept
      {R"("\uD800\uD800\uDC00")", R"("\uFFFD\uD800\uDC00")"},
      {R"("\\uD800")", R"("\\uD800")"},  // an escaped backslash, not an escape
      {R"("\u0041\n")", R"("\u0041\n")"},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(testing::replace_lone_surrogate_escapes(in), want) << in;
    EXPECT_TRUE(json::accept(testing::replace_lone_surrogate_escapes(in))) << in;
  }
}

TEST(UrlConformance, UrlTestData) {
  const json cases = load_wpt_json("urltestdata.json");
  int total = 0, passed = 0, excluded = 0;
  std::set<std::string> exclusions_hit;
  for (size_t index = 0; index < cases.size(); ++index) {
    const json& tc = cases[index];
    if (!tc.is_object()) continue;  // comment strings
    ++total;
    const std::string input = tc.at("input").get<std::string>();
    if (auto ex = kUrlExclusions.find(input); ex != kUrlExclusions.end()) {
      ++excluded;
      exclusions_hit.insert(input);
      continue;
    }
    const std::string where = "case #" + std::to_string(index) + " input=" + json(input).dump() +
                              " base=" + tc.value("base", json()).dump();

    std::optional<Url> base;
    if (tc.contains("base") && !tc["base"].is_null()) {
      auto b = Url::parse(tc["base"].get<std::string>());
      if (!b) {
        ADD_FAILURE() << where << ": base does not parse: " << b.error();
        continue;
      }
      base = *b;
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    bool ok = true;
    if (tc.value("failure", false)) {
      if (url) {
        ADD_FAILURE() << where << ": expected failure, got " << url->href();
        ok = false;
      }
    } else if (!url) {
      ADD_FAILURE() << where << ": unexpected failure: " << url.error();
      ok = false;
    } else {
      for (const char* name : kComponents) {
        if (!tc.contains(name)) continue;
        const std::string want = tc[name].get<std::string>();
        const std::string got = getter(*url, name);
        if (got != want) {
          ADD_FAILURE() << where << ": " << name << " is " << json(got).dump() << ", want "
                        << json(want).dump();
          ok = false;
        }
      }
      // The serialization must read back as the same URL.
      auto again = Url::parse(url->href());
      if (!again || again->href() != url->href()) {
        ADD_FAILURE() << where << ": href " << url->href() << " does not round-trip";
        ok = false;
      }
    }
    passed += ok;
  }
  EXPECT_EQ(exclusions_hit.size(), kUrlExclusions.size()) << "stale exclusion entries";
  std::cout << "[ urltestdata ] " << passed << "/" << total - excluded << " passed, " << excluded
            << " excluded, " << total << " cases\n";
}

TEST(UrlConformance, SettersTests) {
  const json data = load_wpt_json("setters_tests.json");
  int total = 0, passed = 0, excluded = 0;
  std::set<std::string> exclusions_hit;
  for (const auto& [setter, cases] : data.items()) {
    if (setter == "comment") continue;
    for (size_t index = 0; index < cases.size(); ++index) {
      const json& tc = cases[index];
      ++total;
      const std::string href = tc.at("href").get<std::string>();
      const std::string value = tc.at("new_value").get<std::string>();
      if (find_setter_exclusion(setter, index, href)) {
        ++excluded;
        exclusions_hit.insert(setter + " " + std::to_string(index));
        continue;
      }
      const std::string where = setter + " #" + std::to_string(index) + " href=" +
                                json(href).dump() + " new_value=" + json(value).dump();
      auto url = Url::parse(href);
      if (!url) {
        ADD_FAILURE() << where << ": href does not parse: " << url.error();
        continue;
      }
      apply_setter(*url, setter, value);
      bool ok = true;
      for (const auto& [name, want] : tc.at("expected").items()) {
        const std::string got = getter(*url, name);
        if (got != want.get<std::string>()) {
          ADD_FAILURE() << where << ": " << name << " is " << json(got).dump() << ", want "
                        << want.dump();
          ok = false;
        }
      }
      passed += ok;
    }
  }
  EXPECT_EQ(exclusions_hit.size(), kSetterExclusions.size()) << "stale exclusion entries";
  std::cout << "[ setters_tests ] " << passed << "/" << total - excluded << " passed, "
            << excluded << " excluded, " << total << " cases\n";
}

}  // namespace
}  // namespace quarn_desktop::support
