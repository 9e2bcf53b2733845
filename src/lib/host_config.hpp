#pragma once
// The application context, built on a thread of its own, turned into what the
// host builds the application from.
#include <optional>
#include <string_view>

#include "host/app_config.hpp"

namespace quarn_desktop::lib {

// The addresses the program was built with.
std::string_view built_frontend_url();
std::string_view built_dev_url();

// Builds the context on a new thread with an 8 MiB stack and waits for it.
// On failure the report is already on standard error and the result is none.
std::optional<host::AppConfig> build_host_config(std::string_view frontend_url, std::string_view dev_url);

}  // namespace quarn_desktop::lib
