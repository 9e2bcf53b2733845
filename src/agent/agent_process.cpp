#include "src/agent/agent_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <unistd.h>
#include <utility>

#include "src/agent/agent_report.hpp"
#include "src/agent/child_process.hpp"
#include "src/agent/supervised_process.hpp"
#include "src/support/os_error.hpp"
#include "src/support/unique_fd.hpp"

extern char** environ;

namespace quarn_desktop::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitCheck = 200ms;
// After the agent has ended, how long processes it left behind may keep its
// output pipes open before the report is made from what came so far.
constexpr auto kPipeGrace = 2s;
// What a reader still takes from a pipe once told to stop: the agent's own
// last output is in the pipe by then; a process left behind may write on.
constexpr std::size_t kFinalDrain = std::size_t{4} << 20;

using Fd = support::UniqueFd;

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(support::last_os_error_text());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

bool removed_name(std::string_view name) {
  return name == "CLAUDECODE" || name.starts_with("CLAUDE_CODE_") || name.starts_with("CLAUDE_AGENT_SDK") ||
         name.starts_with("CLAUDE_PID") || name.starts_with("CLAUDE_PREVIEW");
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> agent_environment(const std::map<std::string, std::string>& extra_env) {
  // One pass: a name the settings give replaces every inherited entry of it,
  // and PYTHONUTF8 too, so each entry is looked up once instead of the whole
  // environment being scanned per setting.
  std::unordered_set<std::string_view> replaced{"PYTHONUTF8"};
  replaced.reserve(extra_env.size() + 1);
  for (const auto& entry : extra_env) replaced.insert(entry.first);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    if (!removed_name(name) && !replaced.contains(name)) env.emplace_back(*entry);
  }
  env.reserve(env.size() + extra_env.size() + 1);
  if (!extra_env.contains("PYTHONUTF8")) env.emplace_back("PYTHONUTF8=1");
  for (const auto& [name, value] : extra_env) env.push_back(name + "=" + value);
  return env;
}

namespace {

// Reads both output pipes into their summaries until both end, or until
// `stop` is closed; then takes what is already in the pipes and stops.
void read_outputs(Fd& out_fd, Fd& err_fd, int stop, StreamSummary& out, StreamSummary& err) {
  std::vector<char> buf(65536);
  auto read_once = [&](Fd& fd, StreamSummary& summary) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      summary.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();  // the end, or a read error: what came before still counts
    }
    return n;
  };
  while (out_fd || err_fd) {
    pollfd fds[3] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      for (auto [fd, summary] : {std::pair{&out_fd, &out}, std::pair{&err_fd, &err}}) {
        if (!*fd) continue;
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        std::size_t taken = 0;
        ssize_t n;
        while (*fd && taken < kFinalDrain && (n = read_once(*fd, *summary)) > 0) taken += static_cast<std::size_t>(n);
      }
      break;
    }
    if (fds[0].revents != 0) read_once(out_fd, out);
    if (fds[1].revents != 0) read_once(err_fd, err);
  }
  out_fd.reset();
  err_fd.reset();
  out.finish();
  err.finish();
}

// Writes the prompt and closes the agent's input, unless `stop` closes
// first. Written in pieces no larger than the pipe takes at once when it says
// it has room, so the writer never blocks past a stop. Failures are dropped:
// an agent need not read its input.
void write_prompt(Fd& in_fd, int stop, std::string_view prompt) {
  while (!prompt.empty()) {
    pollfd fds[2] = {{in_fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    std::string_view piece = prompt.substr(0, PIPE_BUF);
    if (!write_child_stdin(in_fd.get(), piece)) break;
    prompt.remove_prefix(piece.size());
  }
  in_fd.reset();
}

// One run of the agent under its supervisor. Whatever way the run ends, the
// destructor leaves no thread running and no supervisor unreaped: the tree is
// killed first when the supervisor has not ended by then.
class Run {
 public:
  explicit Run(Clock& clock) : clock_(clock) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    process_.reset();  // a tree still running goes first
    stop_threads();
  }

  std::expected<void, std::string> start(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         const std::optional<std::filesystem::path>& folder,
                                         const std::vector<std::string>& environment) {
    ChildSpec spec;
    spec.program = program;
    spec.args.assign(arguments.begin() + 1, arguments.end());
    spec.folder = folder;
    spec.environment = environment;
    spec.pipe_stdin = true;
    auto process = SupervisedProcess::start(spec);
    if (!process) return std::unexpected(process.error());
    started_at_ = clock_.now();
    process_.emplace(std::move(*process));
    in_ = Fd(process_->pipes().take_stdin());
    out_ = Fd(process_->pipes().take_stdout());
    err_ = Fd(process_->pipes().take_stderr());
    return {};
  }

  // Starts the prompt writer and the output reader; the agent is killed by
  // the destructor when a thread cannot be started.
  std::expected<void, std::string> start_threads(std::string_view prompt) {
    auto writer_stop = make_pipe();
    if (!writer_stop) return std::unexpected(writer_stop.error());
    auto reader_stop = make_pipe();
    if (!reader_stop) return std::unexpected(reader_stop.error());
    writer_stop_ = std::move(*writer_stop);
    reader_stop_ = std::move(*reader_stop);
    try {
      reader_ = std::thread([this] {
        read_outputs(out_, err_, reader_stop_.first.get(), out_summary_, err_summary_);
        reader_done_ = true;
      });
      writer_ = std::thread(write_prompt, std::ref(in_), writer_stop_.first.get(), prompt);
    } catch (const std::system_error& error) {
      return std::unexpected(std::string(error.what()));
    }
    return {};
  }

  // Waits for the supervisor's end, with the exit check every 200 ms, and
  // has the tree killed once the time-out has passed. The exit code, or the
  // system's text when the check fails.
  std::expected<int, std::string> wait(std::chrono::seconds timeout) {
    for (;;) {
      if (clock_.now() - started_at_ > timeout) return process_->kill_tree();
      auto code = process_->check_exit();
      if (!code) return std::unexpected(code.error());
      if (*code) return **code;
      clock_.sleep_for(kExitCheck);
    }
  }

  // Ends the prompt writer, gives the reader a short time to see the pipes
  // close, then ends it too.
  void collect() {
    stop_writer();
    auto since = clock_.now();
    while (!reader_done_.load() && clock_.now() - since < kPipeGrace) clock_.sleep_for(10ms);
    stop_threads();
  }

  int start_result() { return process_->start_result(); }

  std::string report(int exit_code) const { return agent_report(exit_code, out_summary_, err_summary_); }

 private:
  void stop_writer() {
    writer_stop_.second.reset();
    if (writer_.joinable()) writer_.join();
  }
  void stop_threads() {
    stop_writer();
    reader_stop_.second.reset();
    if (reader_.joinable()) reader_.join();
  }

  Clock& clock_;
  std::optional<SupervisedProcess> process_;
  Clock::time_point started_at_;
  Fd in_, out_, err_;
  std::pair<Fd, Fd> writer_stop_, reader_stop_;
  std::thread writer_, reader_;
  std::atomic<bool> reader_done_{false};
  StreamSummary out_summary_, err_summary_;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

AgentRunResult run_agent_cli(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::optional<std::filesystem::path>& run_folder,
                             const std::map<std::string, std::string>& extra_env, std::string_view prompt,
                             std::uint64_t timeout_seconds, Clock& clock) {
  auto failed_start = [](const std::string& why) { return AgentRunResult{"failed", "Could not start the agent: " + why}; };
  std::vector<std::string> environment = agent_environment(extra_env);
  bool nul = has_nul(program.native()) || (run_folder && has_nul(run_folder->native()));
  for (const auto& a : arguments) nul = nul || has_nul(a);
  for (const auto& e : environment) nul = nul || has_nul(e);
  for (const auto& [name, value] : extra_env) nul = nul || has_nul(name) || has_nul(value);
  if (nul) return failed_start("nul byte found in provided data");

  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(program, ec);
  if (ec) return failed_start(support::os_error_text(ec.value()));
  std::vector<std::string> args = arguments.empty() ? std::vector<std::string>{""} : arguments;

  Run run(clock);
  if (auto started = run.start(absolute, args, run_folder, environment); !started) {
    return failed_start(started.error());
  }
  if (auto threads = run.start_threads(prompt); !threads) return failed_start(threads.error());

  // Far beyond any real time-out, and within what the clock can count.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 32;
  auto exit_code = run.wait(std::chrono::seconds(std::min(timeout_seconds, kLongest)));
  if (!exit_code) return {"failed", exit_code.error()};
  run.collect();
  if (int started = run.start_result(); started != 0) {
    return failed_start(started > 0 ? support::os_error_text(started) : "the supervisor ended before starting it");
  }
  std::string report = run.report(*exit_code);
  return {*exit_code == 0 ? "done" : "failed", report};
}

}  // namespace quarn_desktop::agent
