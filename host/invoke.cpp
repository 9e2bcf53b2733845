/*
 * Every answer path, including destruction and move-assignment, ends in deliver. Its atomic
 * exchange on the shared done flag lets only the first answer through to the sink.
 */
#include "host/invoke.hpp"

namespace quarn_desktop::host {

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

Responder::~Responder() { drop(); }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void Responder::drop() {
  if (shared_ && !shared_->done.load()) {
    deliver(false, Json("the command was dropped without an answer").dump());
  }
}

void Responder::deliver(bool ok, std::string json) {
  // A moved-from responder has no shared state and answers nothing. The exchange tests and sets in
  // one step, so racing threads deliver once.
  if (!shared_ || shared_->done.exchange(true)) return;
  if (shared_->sink) shared_->sink(ok, std::move(json));
}

void Responder::resolve(const Json& value) {
  deliver(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::reject(const std::string& message) {
  deliver(false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

}  // namespace quarn_desktop::host
