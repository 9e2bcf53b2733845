#pragma once
// One page command call and its one-shot answer channel.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/types.hpp"
#include "host/window.hpp"

namespace quarn_desktop::host {

// Takes exactly one answer, from any thread. The first answer wins; later ones
// are ignored. A responder dropped without an answer answers an error, so no
// page promise is ever left hanging.
class Responder {
 public:
  // `ok` true: `json` is the success value as JSON text; false: the error value.
  using Sink = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept = default;
  // A pending call that is replaced is answered first, as if dropped.
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& value);
  // The page's promise is rejected with `message` as a JSON string.
  void reject(const std::string& message);
  bool answered() const;

 private:
  struct Shared {
    Sink sink;
    std::atomic<bool> done{false};
  };
  void deliver(bool ok, std::string json);
  void drop();
  std::shared_ptr<Shared> shared_;
};

// The call body: JSON text (normally an object of named arguments) or raw bytes.
struct RawBytes {
  std::vector<std::uint8_t> data;
};
using InvokeBody = std::variant<std::string, RawBytes>;

class App;

struct Invoke {
  std::string command;
  InvokeBody body = std::string("{}");
  WindowPtr window;  // the calling page's window
  Responder responder;
};

}  // namespace quarn_desktop::host
