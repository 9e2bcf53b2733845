// The program as built for the end-to-end tests: its front end is the dev
// service on this machine. QUARN_E2E_OTHER_WINDOW=<address> also opens a
// window whose label the grant table does not name.
#include <cstdlib>

#include "src/lib/run.hpp"

int main() {
  std::vector<quarn_desktop::host::WindowSettings> extra;
  if (const char* address = std::getenv("QUARN_E2E_OTHER_WINDOW")) {
    quarn_desktop::host::WindowSettings other;
    other.label = "e2e-other";
    other.url = address;
    other.title = "not granted";
    other.inner_size = {320, 160};
    other.position = quarn_desktop::host::LogicalPosition{0, 0};
    other.focused = false;
    extra.push_back(other);
  }
  return quarn_desktop::lib::run_against("http://localhost:3000/", "http://localhost:3000/", std::move(extra));
}
