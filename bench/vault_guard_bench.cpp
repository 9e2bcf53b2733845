// Times vault_read and vault_write (the path guard and the note's own work)
// over one shape of vault at a time; built twice, against this tree and
// against QUARN_BENCH_BASE_REF (bench/CMakeLists.txt), and run in turn by
// bench/vault_guard.sh.
//
//   vault_guard_bench --make DIR          makes the vault below DIR
//   vault_guard_bench --dir DIR --case C --ops N
//
// Cases (the note each one reads or saves):
//   read-shallow          s.md at the top: N reads in a tight loop
//   read-dK, write-dK     n below K folders "d" (K = 10, 200, 1999)
//   read-wide, write-wide wide/n.md beside 10,000 other notes
//   read-long, write-long a note whose name is 255 bytes
//   read-upH              a note 10,000 folders deep, reached through 34
//                         links whose targets each go up H folders and down
//                         again (H = 16, 17)
//   watch-d1999           starting a tree watch of the 1,999-deep tree
//   watch-tree            starting a tree watch of 10,000 folders, 100 a folder
// Prints "<case> us=<microseconds per operation>", or "<case> failed: <error>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/driver_args.hpp"
#include "src/vault/notes.hpp"
#include "src/vault/tree_watcher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarn_desktop::vault;

[[noreturn]] void die(const std::string& text) { quarn_bench::die("vault_guard_bench", text); }

const std::string kLongName = std::string(252, 'L') + ".md";

std::string deep_path(int levels) {
  std::string path;
  for (int i = 0; i < levels; ++i) path += "d/";
  return path + "n";
}

// Opens the folders of rel[0, end) below `dir` one name at a time, making
// them: the deepest tree passes what one path may hold once the vault's own
// path is added.
int open_folders(const std::string& dir, const std::string& rel, std::size_t end) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t start = 0; fd >= 0 && start < end;) {
    std::size_t slash = std::min(rel.find('/', start), end);
    std::string name = rel.substr(start, slash - start);
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    start = slash + 1;
  }
  if (fd < 0) die("cannot make " + rel);
  return fd;
}

// Makes `rel` (folders, then a file) below `dir`.
void make_file(const std::string& dir, const std::string& rel, const std::string& text) {
  std::size_t slash = rel.rfind('/');
  int fd = open_folders(dir, rel, slash == std::string::npos ? 0 : slash);
  int file = ::openat(fd, rel.substr(slash + 1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("cannot write " + rel);
  ::close(file);
}

// A link at `rel` below `dir`, in folders made as needed.
void make_link(const std::string& dir, const std::string& rel, const std::string& target) {
  std::size_t slash = rel.rfind('/');
  int fd = open_folders(dir, rel, slash == std::string::npos ? 0 : slash);
  int made = ::symlinkat(target.c_str(), fd, rel.substr(slash + 1).c_str());
  ::close(fd);
  if (made != 0) die("cannot link " + rel);
}

// "up/j/uH-1" ends 10,000 folders "d" below "up": a link "j" every 2,000
// folders leads 2,000 further (a link holds some 4,000 bytes), and in the
// last folder uH-1 ... uH-34 each go up H folders, down again and on to the
// next, the last to the note: 39 links, within the 40 a walk follows.
constexpr int kClimbDepth = 10000;
constexpr int kJump = 2000;
constexpr int kClimbLinks = 34;

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

void make_climbs(const std::string& dir, const std::string& text) {
  const std::string jump = repeat("d/", kJump);
  std::string at = "up/";
  for (int level = 0; level < kClimbDepth; level += kJump, at += jump) {
    make_link(dir, at + "j", level + kJump < kClimbDepth ? jump + "j" : jump.substr(0, jump.size() - 1));
  }
  make_file(dir, at + "n", text);
  for (int up : {16, 17}) {
    const std::string climb = repeat("../", up) + repeat("d/", up);
    auto name = [&](int i) {
      std::string out = "u";
      out += std::to_string(up);
      out += '-';
      out += std::to_string(i);
      return out;
    };
    for (int i = 1; i <= kClimbLinks; ++i) make_link(dir, at + name(i), climb + (i < kClimbLinks ? name(i + 1) : "n"));
  }
}

int make(const std::string& dir) {
  const std::string text(2048, 'x');
  make_file(dir, "s.md", text);
  for (int levels : {10, 200, 1999}) make_file(dir, deep_path(levels), text);
  for (int i = 0; i < 10000; ++i) make_file(dir, "wide/f" + std::to_string(i) + ".md", text);
  make_file(dir, "wide/n.md", text);
  make_file(dir, kLongName, text);
  make_climbs(dir, text);
  for (int i = 0; i < 10000; ++i) {
    make_file(dir, "tree/t" + std::to_string(i / 100) + "/s" + std::to_string(i % 100) + "/n.md", text);
  }
  return 0;
}

std::string note_of(const std::string& name) {
  if (name == "shallow") return "s.md";
  if (name == "wide") return "wide/n.md";
  if (name == "long") return kLongName;
  if (name.size() > 1 && name[0] == 'd') return deep_path(std::atoi(name.c_str() + 1));
  if (name.starts_with("up")) return "up/j/u" + name.substr(2) + "-1";
  die("unknown case " + name);
}

int run(const std::string& dir, const std::string& which, long ops) {
  auto dash = which.find('-');
  if (dash == std::string::npos) die("unknown case " + which);
  const std::string verb = which.substr(0, dash);
  const std::string text(2048, 'y');
  auto start = Clock::now();
  if (verb == "watch") {
    for (long i = 0; i < ops; ++i) {
      auto watcher = TreeWatcher::create([](const WatchReport&) {});
      if (!watcher) die(watcher.error());
      auto watched = (*watcher)->watch(dir + (which == "watch-tree" ? "/tree" : "/d"));
      if (!watched) {
        std::printf("%s failed: %s\n", which.c_str(), watched.error().c_str());
        return 0;
      }
    }
  } else {
    const std::string note = note_of(which.substr(dash + 1));
    for (long i = 0; i < ops; ++i) {
      auto answer = verb == "read" ? run_vault_read(dir, note) : run_vault_write(dir, note, text);
      if (!answer) {
        std::printf("%s failed: %s\n", which.c_str(), answer.error().c_str());
        return 0;
      }
    }
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(ops);
  std::printf("%s us=%.2f\n", which.c_str(), us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = quarn_bench::parse_driver_args("vault_guard_bench", argc, argv);
  if (!args.make.empty()) return make(args.make);
  return run(args.dir, args.which, args.ops);
}
