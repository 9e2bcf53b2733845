#pragma once
// Child processes of the runner: started with posix_spawn in a session of
// their own, from an argument vector (never a shell string), SIGPIPE back at
// its default in the child.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quarn_desktop::agent {

struct ChildSpec {
  std::filesystem::path program;  // a path, never looked up
  std::vector<std::string> args;  // after argv[0]
  std::optional<std::filesystem::path> folder;
  // KEY=VALUE entries; none: the runner's own environment.
  std::optional<std::vector<std::string>> environment;
  bool pipe_stdin = false;  // otherwise /dev/null
  bool pipe_stdout = true;  // otherwise /dev/null
  bool pipe_stderr = true;  // otherwise /dev/null
  // Handed to the child as descriptor 3 when set. No other descriptor of
  // the program reaches the child.
  int descriptor_3 = -1;
};

// A started child; the parent's pipe ends are -1 when not piped. Closes what
// it still holds when destroyed (it does not wait for the child).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Takes a pipe end out; closing it is then the caller's business.
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Reads stdout and stderr together to their ends, so a child filling one
  // never stalls on the other, then waits for the exit.
  struct Completed {
    int exit_code = -1;  // 128 + signal for a child ended by a signal
    std::string out;
    std::string err;
  };
  Completed wait_with_output();

  // Waits up to `timeout_ms` (-1: without end) for output, reads one chunk
  // from each ready pipe and closes a pipe at its end. `err` may be null:
  // standard error is then drained and dropped. False when poll failed.
  bool read_ready_output(int timeout_ms, std::string& out, std::string* err);
  // Closes the pipe ends still held.
  void release();

 private:
  friend std::expected<Child, std::string> spawn_child(const ChildSpec& spec);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

std::expected<Child, std::string> spawn_child(const ChildSpec& spec);

// The exit code a wait status stands for: 128 + signal for a child ended by
// a signal.
int exit_code_of(int wait_status);

// Writes all of `bytes` to a child's input pipe, retrying interrupted and
// short writes; does not close it. A write that takes nothing fails with
// "failed to write whole buffer", any other failure with the system's text.
std::expected<void, std::string> write_child_stdin(int fd, std::string_view bytes);

}  // namespace quarn_desktop::agent
