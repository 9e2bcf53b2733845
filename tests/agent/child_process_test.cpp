/*
 * Tests the white-space helpers, run_quiet_output and write_child_stdin using small sh scripts
 * written to a temporary folder. run_quiet_output is shown to return the child's trimmed stdout
 * when run in a given folder, ignoring stderr and the exit code, and empty text when the child
 * cannot start.
 */
#include "src/agent/child_process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/supervised_process.hpp"
#include "src/agent/unicode_text.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

using testing::TempDir;

TEST(WhiteSpace, TrimAndFirstWord) {
  EXPECT_EQ(trim_white_space("\t\xE3\x80\x80 a b\xC2\xA0\r\n"), "a b");
  EXPECT_EQ(trim_white_space(" \n"), "");
  // Vertical tab and form feed count as white space before the word.
  EXPECT_EQ(first_word("\x0B\x0C kimi --print"), "kimi");
  // An em space leads the text and a line separator ends the first word.
  EXPECT_EQ(first_word("\xE2\x80\x83x\xE2\x80\xA8y"), "x");
  EXPECT_EQ(first_word(" "), "");
}

class QuietOutput : public ::testing::Test {
 protected:
  std::filesystem::path script(const std::string& body) {
    // The counter gives each script its own name, s0, s1 and so on, so cases do not overwrite one
    // another.
    auto path = dir_.path() / ("s" + std::to_string(count_++));
    testing::write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
  int count_ = 0;
};

TEST_F(QuietOutput, Table) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The invalid byte 0xFF comes back as U+FFFD (EF BF BD). The literal is split before b so the
  // hex escape ends there.
  const Case cases[] = {
      {"echo true", "true"},
      {"printf '  true\\r\\n'", "true"},
      {"printf ' \\n\\t '", ""},
      {"echo oops >&2; exit 3", ""},
      {"echo partial; exit 1", "partial"},
      {"printf 'a\\377b\\n'", "a\xEF\xBF\xBD" "b"},
      // Much on stderr, nothing on stdout: no stall on a full pipe.
      {"head -c 1000000 /dev/zero | tr '\\0' x >&2; echo done", "done"},
      {"pwd", ""},  // replaced below: the working folder
      {"read line; echo \"[$line]\"", "[]"},  // input is empty
  };
  for (const auto& c : cases) {
    auto program = script(c.body);
    // pwd prints the child's working folder; canonical resolves any symlink in the temporary path
    // so the strings compare equal.
    std::string want = c.body == "pwd" ? std::filesystem::canonical(dir_.path()).string() : c.want;
    EXPECT_EQ(run_quiet_output(program, {}, dir_.path()), want) << c.body;
  }
  // Arguments pass through unchanged, including the one with a space and the empty one.
  EXPECT_EQ(run_quiet_output(script("printf '%s|' \"$@\""), {"a b", "", "c"}, dir_.path()), "a b||c|");
}

TEST_F(QuietOutput, CannotStartGivesEmptyText) {
  EXPECT_EQ(run_quiet_output(dir_.path() / "missing", {}, dir_.path()), "");
  EXPECT_EQ(run_quiet_output(script("echo x"), {}, dir_.path() / "no-such-folder"), "");
}

TEST(WriteChildStdin, WritesWholeBuffersAndReportsABrokenPipe) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "wc -c"};
  spec.pipe_stdin = true;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  std::string big(300000, 'x');  // more than a pipe holds: the reader drains meanwhile
  ASSERT_TRUE(write_child_stdin(child->stdin_fd(), big));
  // An empty buffer also counts as written.
  ASSERT_TRUE(write_child_stdin(child->stdin_fd(), ""));
  auto done = child->wait_with_output();
  EXPECT_EQ(trim_white_space(done.out), "300000");
  EXPECT_EQ(done.exit_code, 0);

  spec.args = {"-c", "exit 4"};
  auto gone = spawn_child(spec);
  ASSERT_TRUE(gone);
  // take_stdin hands the descriptor to the test, which closes it after the write.
  int fd = gone->take_stdin();
  // Waiting first ensures the child has exited, so nothing reads the pipe and the write below
  // fails with a broken pipe.
  auto exited = gone->wait_with_output();
  EXPECT_EQ(exited.exit_code, 4);
  auto written = write_child_stdin(fd, "data");
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quarn_desktop::agent
