/*
 * Checks the order in which run_vault_device_label picks a device name: COMPUTERNAME, then
 * HOSTNAME, then the system host name. Each case sets or unsets both variables through SavedEnv
 * and compares the label with the expected text.
 */
#include "src/vault/device_label.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace quarn_desktop::vault {
namespace {

// Remembers a variable's value when built and puts it back, or unsets it, when destroyed, so the
// cases here do not leak into other tests in the same process.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) ::setenv(name_, value_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

std::string system_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so the name ends even if it
  // was cut short. A failed call or an empty name gives "this computer", which the label must then
  // match.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this computer";
  return name;
}

TEST(DeviceLabel, VariablesThenTheSystemHostName) {
  SavedEnv computer("COMPUTERNAME"), host("HOSTNAME");
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string expected;
  };
  // A COMPUTERNAME that is set but empty still wins over HOSTNAME. A value that is not UTF-8 is
  // passed over exactly as if the variable were unset.
  const Case cases[] = {
      {"desk-pc", "laptop", "desk-pc"},
      {std::nullopt, "laptop", "laptop"},
      {"", "laptop", ""},                   // empty is answered as it is
      {"bad\xff", "laptop", "laptop"},      // not UTF-8 counts as unset
      {std::nullopt, "bad\xff", system_name()},
      {std::nullopt, std::nullopt, system_name()},
  };
  for (const auto& c : cases) {
    computer.set(c.computername);
    host.set(c.hostname);
    EXPECT_EQ(run_vault_device_label(), c.expected);
  }
}

}  // namespace
}  // namespace quarn_desktop::vault
