#pragma once
// Change signals of one watched folder: the event handler turns each change
// report into one empty signal (changes inside the vault's own ".quarn"
// folder, or any ".quarn" further down, excepted), and the forwarder emits one
// "vault:changed" per burst, once the signals have been quiet for the quiet
// period.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "host/app.hpp"
#include "src/vault/signal_channel.hpp"
#include "src/vault/tree_watcher.hpp"

namespace quarn_desktop::vault {

inline constexpr std::chrono::milliseconds kQuietPeriod{400};

// True when some name of `path` below the watched folder `root` is exactly
// ".quarn". The folders above the vault play no part: a vault kept inside a
// ".quarn" folder is heard like any other. A path that does not begin with
// `root` is looked at whole.
bool path_has_quarn_element(std::string_view path, std::string_view root);

// The event handler of the watch of `root`: owns the channel's sending end.
// Errors are dropped; an event whose paths all stay clear of ".quarn" below
// `root` gives exactly one signal.
WatchHandler on_vault_fs_event(SignalSender sender, std::string root);

// The forwarder's body: returns when the channel closes (a burst still in its
// quiet period is then dropped).
void forward_vault_changes(SignalReceiver receiver, host::App& app, std::string root,
                           std::chrono::milliseconds quiet = kQuietPeriod);

// Runs forward_vault_changes on a thread of its own and joins it when
// destroyed. Destroy it only after the channel's sender is gone, or it waits
// for that.
class ChangeForwarder {
 public:
  // Throws std::system_error when no thread can be started.
  ChangeForwarder(SignalReceiver receiver, host::App& app, std::string root,
                  std::chrono::milliseconds quiet = kQuietPeriod);
  ~ChangeForwarder();
  ChangeForwarder(const ChangeForwarder&) = delete;
  ChangeForwarder& operator=(const ChangeForwarder&) = delete;

 private:
  std::thread thread_;
};

}  // namespace quarn_desktop::vault
