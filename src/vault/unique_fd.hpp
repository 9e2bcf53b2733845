#pragma once
#include "src/support/unique_fd.hpp"

namespace quarn_desktop::vault {

using support::UniqueFd;

}  // namespace quarn_desktop::vault
