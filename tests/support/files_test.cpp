/*
 * Tests the file helpers: an atomic write that replaces a file whole, a read that refuses anything
 * but a regular file, and home and config folder lookup from environment variables. Each FilesTest
 * works in its own temporary folder, which TearDown removes.
 */
#include "src/support/files.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quarn_desktop::support;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time in separate
    // folders.
    dir = fs::temp_directory_path() / ("quarn-files-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  auto p = dir / "s.json";
  ASSERT_TRUE(write_file_atomic(p, "old", 0600));
  ASSERT_TRUE(write_file_atomic(p, "new content", 0600));
  EXPECT_EQ(*read_file(p), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The 0600 mode passed to the write is applied to the final file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only s.json remains, so the temporary file used for the write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A folder where the file should go: the old state stays and no temporary is left.
  fs::create_directories(dir / "taken");
  EXPECT_FALSE(write_file_atomic(dir / "taken", "x"));
  // The write onto a folder fails, and the folder holds just s.json and taken, with no temporary
  // left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(FilesTest, ReadingSomethingThatIsNotARegularFileFailsAtOnce) {
  auto fifo = dir / "agent.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO has no writer here, so the type check must happen before any open that could block.
  auto r = read_file(fifo);  // would block for ever on a blocking open
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a regular file");
  EXPECT_EQ(read_file(dir).error(), "not a regular file");
}

TEST(Folders, HomeAndConfigFollowTheEnvironment) {
  // HOME is saved here and set back at the end, because the test rewrites the process environment.
  auto saved_home = std::getenv("HOME") ? std::string(std::getenv("HOME")) : std::string();
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("USERPROFILE");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*home_dir(), "/home/u");
  EXPECT_EQ(*user_config_base_dir(), "/home/u/.config");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(*user_config_base_dir(), "/cfg");
  // A relative XDG_CONFIG_HOME is invalid and ignored: settings must not
  // follow the working folder.
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  // A relative XDG_CONFIG_HOME falls back to HOME/.config.
  EXPECT_EQ(*user_config_base_dir(), "/home/u/.config");
  ::setenv("USERPROFILE", "/profile", 1);
  // USERPROFILE, when set, wins over HOME.
  EXPECT_EQ(*home_dir(), "/profile");
  ::unsetenv("USERPROFILE");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  // An empty HOME gives no home folder and, with it, no config folder.
  EXPECT_FALSE(home_dir().has_value());
  EXPECT_FALSE(user_config_base_dir().has_value());
  ::setenv("HOME", saved_home.c_str(), 1);
}
