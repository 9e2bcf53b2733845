// Times vault_trash and vault_restore over one shape of vault at a time;
// built twice, against this tree and against QUARN_BENCH_BASE_REF
// (bench/CMakeLists.txt), and run in turn by bench/vault_trash.sh.
//
//   vault_trash_bench --make DIR          makes the vaults below DIR
//   vault_trash_bench --dir DIR --case C --ops N
//
// Cases:
//   trash                 a note at the top of an empty vault, trashed N times
//   restore-oldest-E      the oldest of E trashed notes put back (every
//                         manifest is read), then returned to its entry untimed
//   restore-newest-E      the newest of E (the trash is listed, one manifest read)
//   restore-over-note-E   the newest of E put back where a note stands now
//                         (that note is moved into an entry of its own first,
//                         which is removed again untimed)
// with E = 200, 2000 and 20000.
// Prints "<case> us=<microseconds per operation>", or "<case> failed: <error>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/driver_args.hpp"
#include "src/vault/trash.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarn_desktop::vault;

[[noreturn]] void die(const std::string& text) { quarn_bench::die("vault_trash_bench", text); }

void write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("cannot write " + path);
  ::close(fd);
}

// The i-th oldest entry's name: a stamp, one millisecond apart.
std::string stamp(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-01-01T00-%02d-%02d-%03dZ", i / 60000, (i / 1000) % 60, i % 1000);
  return text;
}

std::string note(int i) { return "p" + std::to_string(i) + ".md"; }

// Puts note i (at the vault's top, or made there) into its entry, as a trash would.
void put_in_entry(const std::string& vault, int i) {
  const std::string entry = vault + "/.quarn/trash/" + stamp(i);
  if (::mkdir(entry.c_str(), 0755) != 0) die("cannot make " + entry);
  write_file(entry + "/manifest.json", serialize_trash_manifest({note(i), "2024-01-01T00:00:00.000Z"}));
  const std::string at = vault + "/" + note(i);
  struct stat st;
  if (::stat(at.c_str(), &st) != 0) write_file(at, std::string(512, 'x'));
  if (::rename(at.c_str(), (entry + "/" + note(i)).c_str()) != 0) die("cannot move " + at);
}

int make(const std::string& dir) {
  ::mkdir((dir + "/empty").c_str(), 0755);
  for (int entries : {200, 2000, 20000}) {
    const std::string vault = dir + "/t" + std::to_string(entries);
    for (const char* sub : {"", "/.quarn", "/.quarn/trash"}) ::mkdir((vault + sub).c_str(), 0755);
    for (int i = 0; i < entries; ++i) put_in_entry(vault, i);
  }
  return 0;
}

int run(const std::string& dir, const std::string& which, long ops) {
  Clock::duration spent{};
  if (which == "trash") {
    const std::string vault = dir + "/empty";
    for (long i = 0; i < ops; ++i) {
      write_file(vault + "/n.md", "note");
      auto start = Clock::now();
      auto answer = run_vault_trash(vault, "n.md");
      spent += Clock::now() - start;
      if (!answer) {
        std::printf("%s failed: %s\n", which.c_str(), answer.error().c_str());
        return 0;
      }
    }
  } else {
    // restore-oldest-E, restore-newest-E or restore-over-note-E
    auto dash = which.rfind('-');
    if (!which.starts_with("restore-") || dash == std::string::npos) die("unknown case " + which);
    const int entries = std::atoi(which.c_str() + dash + 1);
    const int i = which.starts_with("restore-oldest-") ? 0 : entries - 1;
    const bool over_note = which.starts_with("restore-over-note-");
    const std::string vault = dir + "/t" + std::to_string(entries);
    for (long op = 0; op < ops; ++op) {
      if (over_note) write_file(vault + "/" + note(i), "in the way");
      auto start = Clock::now();
      auto answer = run_vault_restore(vault, note(i));
      spent += Clock::now() - start;
      if (!answer || !*answer) {
        std::printf("%s failed: %s\n", which.c_str(), answer ? "nothing restored" : answer.error().c_str());
        return 0;
      }
      if (over_note) {
        // The note moved aside has the newest entry: a stamp of now.
        std::string newest;
        for (const auto& e : std::filesystem::directory_iterator(vault + "/.quarn/trash")) {
          newest = std::max(newest, e.path().filename().string());
        }
        if (newest <= stamp(entries - 1)) die("no entry for the note in the way");
        std::filesystem::remove_all(vault + "/.quarn/trash/" + newest);
      }
      put_in_entry(vault, i);
    }
  }
  double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(ops);
  std::printf("%s us=%.2f\n", which.c_str(), us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = quarn_bench::parse_driver_args("vault_trash_bench", argc, argv);
  if (!args.make.empty()) return make(args.make);
  return run(args.dir, args.which, args.ops);
}
