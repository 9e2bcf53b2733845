#pragma once
// An unbounded channel of empty messages between one sender and one receiver.
// Sending never blocks; the receiver sees the channel closed once the sender
// is gone and every message sent before has been taken.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace quarn_desktop::vault {

namespace detail {
struct SignalChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t pending = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

class SignalSender {
 public:
  SignalSender(SignalSender&&) noexcept = default;
  SignalSender& operator=(SignalSender&& other) noexcept;
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  ~SignalSender();

  // False when the receiver is gone (the message is dropped).
  bool send();

 private:
  friend std::pair<SignalSender, class SignalReceiver> make_signal_channel();
  explicit SignalSender(std::shared_ptr<detail::SignalChannelState> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::SignalChannelState> state_;
};

class SignalReceiver {
 public:
  enum class Outcome { Signal, Timeout, Closed };

  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) = delete;
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  ~SignalReceiver();

  // Takes one message, waiting as long as it takes: Signal or Closed.
  Outcome wait();
  // Takes one message, waiting at most `limit` on the steady clock.
  Outcome wait_for(std::chrono::steady_clock::duration limit);

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal_channel();
  explicit SignalReceiver(std::shared_ptr<detail::SignalChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SignalChannelState> state_;
};

std::pair<SignalSender, SignalReceiver> make_signal_channel();

}  // namespace quarn_desktop::vault
