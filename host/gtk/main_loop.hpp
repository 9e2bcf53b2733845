#pragma once
// Work handed to the GTK main loop from any thread.
#include <functional>
#include <future>
#include <type_traits>

namespace quarn_desktop::host::gtk {

// Queues `work` on the main loop; never runs it inline.
void post(std::function<void()> work);
// True on the thread that runs the main loop.
bool on_main_thread();

// Runs `work` on the main loop and waits for its result; inline when called on
// the main thread.
template <class F>
auto call_on_main(F work) -> std::invoke_result_t<F> {
  if (on_main_thread()) return work();
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<R>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  return future.get();
}

}  // namespace quarn_desktop::host::gtk
