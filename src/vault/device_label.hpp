#pragma once
#include <string>

namespace quarn_desktop::vault {

// This computer's name for owner claims: COMPUTERNAME, else HOSTNAME (each
// only when set and valid UTF-8; an empty value is answered as it is), else
// the system host name, else "this computer". Never fails.
std::string run_vault_device_label();

}  // namespace quarn_desktop::vault
