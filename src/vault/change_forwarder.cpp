#include "src/vault/change_forwarder.hpp"

#include <memory>

namespace quarn_desktop::vault {

bool path_has_quarn_element(std::string_view path, std::string_view root) {
  // The watcher names root, then "/" and the names below it.
  std::string_view rest = path;
  if (path.starts_with(root)) {
    auto below = path.substr(root.size());
    if (below.empty() || below.front() == '/' || root.ends_with('/')) rest = below;
  }
  for (;;) {
    auto cut = rest.find('/');
    if (rest.substr(0, cut) == ".quarn") return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

WatchHandler on_vault_fs_event(SignalSender sender, std::string root) {
  // std::function needs a copyable target; the sender stays the only one.
  auto owned = std::make_shared<SignalSender>(std::move(sender));
  return [owned, root = std::move(root)](const WatchReport& report) {
    if (report.error) return;
    for (const auto& path : report.event.paths) {
      if (path_has_quarn_element(path, root)) return;
    }
    owned->send();  // a receiver that is gone is no error
  };
}

void forward_vault_changes(SignalReceiver receiver, host::App& app, std::string root,
                           std::chrono::milliseconds quiet) {
  using Outcome = SignalReceiver::Outcome;
  for (;;) {
    if (receiver.wait() == Outcome::Closed) return;
    for (;;) {
      auto next = receiver.wait_for(quiet);
      if (next == Outcome::Closed) return;
      if (next == Outcome::Timeout) break;
    }
    // What emitting returns changes nothing: the next burst is reported all
    // the same.
    try {
      (void)app.emit("vault:changed", host::Json(root));
    } catch (...) {
    }
  }
}

ChangeForwarder::ChangeForwarder(SignalReceiver receiver, host::App& app, std::string root,
                                 std::chrono::milliseconds quiet)
    : thread_([rx = std::move(receiver), &app, root = std::move(root), quiet]() mutable {
        forward_vault_changes(std::move(rx), app, std::move(root), quiet);
      }) {}

ChangeForwarder::~ChangeForwarder() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarn_desktop::vault
