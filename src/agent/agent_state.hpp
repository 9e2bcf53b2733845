#pragma once
// The desk runner's shared status. Each field is a shared handle: copying an
// AgentState copies the handles, so every copy (the host's, each poll
// thread's) sees the same flags and the same error text.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_desktop::agent {

struct LastError {
  std::mutex mutex;
  std::optional<std::string> text;
};

struct AgentState {
  // Asks a running poll thread to end at its next check.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // True while a poll thread lives.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastError> last_error = std::make_shared<LastError>();
};

}  // namespace quarn_desktop::agent
