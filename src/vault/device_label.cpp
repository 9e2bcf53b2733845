#include "src/vault/device_label.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "src/support/text.hpp"

namespace quarn_desktop::vault {
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Linux desktops rarely export either variable; without this every machine
// would claim folders as the same "this computer".
std::optional<std::string> system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  if (!support::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string run_vault_device_label() {
  if (auto v = utf8_env("COMPUTERNAME")) return *v;
  if (auto v = utf8_env("HOSTNAME")) return *v;
  if (auto v = system_host_name()) return *v;
  return "this computer";
}

}  // namespace quarn_desktop::vault
