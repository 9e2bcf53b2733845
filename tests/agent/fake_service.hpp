#pragma once
// An in-process stand-in for the service on 127.0.0.1, recording every
// request; each test installs the answers it needs. RunnerService plays the
// service's side of the runner (inbox, tool calls, attachment files). A fake
// clock records the waits the runner asks for instead of sleeping; a manual
// clock lets a test move time while a thread sleeps on it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <map>
#include <optional>

#include "src/agent/clock.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::agent::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeService() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.headers, req.body});
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeService() {
    release_stalls();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on_request(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Blocks a handler until the test ends or `limit` passes.
  void stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stall_cv_.wait_for(lock, limit, [this] { return released_; });
  }

  void release_stalls() {
    std::lock_guard lock(mutex_);
    released_ = true;
    stall_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stall_cv_;
  bool released_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

class FakeClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Blocks each sleeper until the test has moved time past its wake-up.
class ManualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    const time_point wake = now_ + duration;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= wake; });
    --sleepers_;
    cv_.notify_all();
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    cv_.notify_all();
  }
  // Waits until `count` threads sleep.
  bool wait_for_sleepers(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, quarn_desktop::testing::kHang, [&] { return sleepers_ == count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  time_point now_{};
  int sleepers_ = 0;
};

// Short waits (retries) pass at once; a wait of `hold` or more (a claim
// renewal) lasts until release(), so a test sees no renewal it did not ask for.
class HoldingClock final : public Clock {
 public:
  explicit HoldingClock(std::chrono::milliseconds hold) : hold_(hold) {}
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    if (duration >= hold_) cv_.wait(lock, [&] { return released_; });
    now_ += duration;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::chrono::milliseconds hold_;
  std::mutex mutex_;
  std::condition_variable cv_;
  time_point now_{};
  bool released_ = false;
};

// gzip of `bytes` (for answers coded "gzip").
inline std::string gzip_bytes(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One tool call as the service received it.
struct ToolCall {
  std::string name;
  nlohmann::json arguments;
  nlohmann::json origin;  // the decoded X-Quarn-Origin
  std::string body;       // the exact bytes
};

// The service's side of the runner: GET /api/mcp/inbox answers `inbox`, POST
// /api/mcp answers each tool from `answers` (an ok result by default), GET of
// a path added with add_file answers that file. Requests arrive in order.
class RunnerService {
 public:
  struct File {
    std::string body;
    bool gzip = false;
    int status = 200;
  };

  RunnerService() {
    service_.on_request([this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  }

  std::string url() const { return service_.url(); }
  FakeService& raw() { return service_; }

  void set_inbox(const std::string& body, int status = 200) {
    std::lock_guard lock(mutex_);
    inbox_ = body;
    inbox_status_ = status;
  }
  // The answer body to send for a tool; "" answers with status 500.
  void set_tool_answer(const std::string& tool, const std::string& body) {
    std::lock_guard lock(mutex_);
    answers_[tool] = body;
  }
  void add_file(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }

  std::vector<RecordedRequest> requests() const { return service_.requests(); }
  std::vector<ToolCall> tool_calls() const {
    std::vector<ToolCall> calls;
    for (const auto& r : service_.requests()) {
      if (r.method != "POST" || r.path != "/api/mcp") continue;
      auto body = nlohmann::json::parse(r.body);
      calls.push_back({body["params"]["name"], body["params"]["arguments"], decode_origin(r.header("X-Quarn-Origin")),
                       r.body});
    }
    return calls;
  }
  int inbox_requests() const {
    int n = 0;
    for (const auto& r : service_.requests()) n += r.path == "/api/mcp/inbox" ? 1 : 0;
    return n;
  }
  // Waits until `count` tool calls or inbox polls have arrived.
  bool wait_for_tool_calls(std::size_t count) const {
    return wait([&] { return tool_calls().size() >= count; });
  }
  bool wait_for_inbox_requests(int count) const {
    return wait([&] { return inbox_requests() >= count; });
  }

  static nlohmann::json decode_origin(const std::string& value) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : value) {
      auto at = kAlphabet.find(c);
      if (at == std::string::npos) return nullptr;
      buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((buffer >> bits) & 0xFF);
      }
    }
    return nlohmann::json::parse(bytes, nullptr, false);
  }

 private:
  template <typename Pred>
  static bool wait(Pred done) {
    return quarn_desktop::testing::eventually(done);
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (req.method == "GET" && req.path == "/api/mcp/inbox") {
      res.status = inbox_status_;
      res.set_content(inbox_, "application/json");
      return;
    }
    if (req.method == "POST" && req.path == "/api/mcp") {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string tool = body.is_object() ? body["params"].value("name", "") : "";
      auto it = answers_.find(tool);
      std::string reply = it == answers_.end() ? R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})" : it->second;
      if (reply.empty()) {
        res.status = 500;
        return;
      }
      res.set_content(reply, "application/json");
      return;
    }
    auto file = files_.find(req.path);
    if (req.method == "GET" && file != files_.end()) {
      res.status = file->second.status;
      if (file->second.gzip) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip_bytes(file->second.body), "application/octet-stream");
      } else {
        res.set_content(file->second.body, "application/octet-stream");
      }
      return;
    }
    res.status = 404;
  }

  FakeService service_;
  mutable std::mutex mutex_;
  std::string inbox_ = R"({"you":{"label":"PC-1"},"claimed":[],"queued":[]})";
  int inbox_status_ = 200;
  std::map<std::string, std::string> answers_;
  std::map<std::string, File> files_;
};

}  // namespace quarn_desktop::agent::testing
