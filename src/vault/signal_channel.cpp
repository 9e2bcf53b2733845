/*
 * Both ends share one heap-held state under its mutex: send() raises a pending count and wakes the
 * receiver, each wait takes one from it, and each end's departure is a flag the other checks.
 */
#include "src/vault/signal_channel.hpp"

namespace quarn_desktop::vault {

SignalSender& SignalSender::operator=(SignalSender&& other) noexcept {
  if (this != &other) {
    // Closing first releases the old channel, so its receiver sees it closed instead of waiting
    // forever.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SignalSender::~SignalSender() { close(); }

void SignalSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool SignalSender::send() {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    ++state_->pending;
  }
  state_->ready.notify_one();
  return true;
}

SignalReceiver::~SignalReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // Clearing the count along with the flag makes every later send() return false.
  state_->pending = 0;
}

SignalReceiver::Outcome SignalReceiver::wait() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->pending > 0 || !state_->sender_alive; });
  if (state_->pending > 0) {
    --state_->pending;
    return Outcome::Signal;
  }
  return Outcome::Closed;
}

SignalReceiver::Outcome SignalReceiver::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool woke = state_->ready.wait_until(lock, deadline,
                                       [&] { return state_->pending > 0 || !state_->sender_alive; });
  // wait_until with a predicate returns the predicate's value at the deadline, so false means
  // nothing arrived while the sender was still alive.
  if (!woke) return Outcome::Timeout;
  if (state_->pending > 0) {
    --state_->pending;
    return Outcome::Signal;
  }
  return Outcome::Closed;
}

std::pair<SignalSender, SignalReceiver> make_signal_channel() {
  auto state = std::make_shared<detail::SignalChannelState>();
  return {SignalSender(state), SignalReceiver(state)};
}

}  // namespace quarn_desktop::vault
