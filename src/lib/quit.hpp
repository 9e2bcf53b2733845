#pragma once
#include <atomic>

#include "host/app.hpp"

namespace quarn_desktop::lib {

// Set once when quitting begins, never cleared: from then on close requests
// are left alone.
inline std::atomic<bool> QUITTING{false};

// Ends the process when the event loop cannot: flushes standard streams and
// exits at once without static destructors (threads may still run).
[[noreturn]] void end_process_now(int code);

// Destroys the overlay windows, then every other window, stops the vault's
// watches and asks the host to end its loop with exit code 0. Any thread. When the loop is already gone the
// process ends through `end_process` instead.
void quit_app(host::App& app, void (*end_process)(int) = &end_process_now);

}  // namespace quarn_desktop::lib
