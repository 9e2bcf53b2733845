// While a folder of the vault, or its .quarn, or an entry of its trash, is
// swapped for a link to a folder outside again and again, the listing
// reports nothing from outside, the claim and release write or delete
// nothing there, the trash puts no note there and the restore takes none
// from there.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "src/vault/listing.hpp"
#include "src/vault/listing_cache.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/owner_claim.hpp"
#include "src/vault/sha256.hpp"
#include "src/vault/trash.hpp"
#include "src/vault/unique_fd.hpp"
#include "tests/hang_guard.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

// Long enough for thousands of swaps, short enough for a loaded machine; and
// at least this many calls, however slow the machine.
constexpr auto kRun = std::chrono::milliseconds(700);
constexpr std::uint64_t kLeastCalls = 100;

// Swaps `a` and `b` (a folder and a link to a folder outside, say) atomically until told to stop.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b)
      : thread_([this, a = std::move(a), b = std::move(b)] {
          while (!stop_.load()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }
        }) {}
  ~Swapper() { stop(); }
  // Returns once the swaps have begun (false after a minute without one).
  bool swapping() const {
    for (auto end = Clock::now() + quarn_desktop::testing::kHang; swaps_.load() == 0;) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

class SwapStress : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { use_open_beneath_fallback_for_testing(GetParam()); }
  void TearDown() override { use_open_beneath_fallback_for_testing(false); }
};

TEST_P(SwapStress, ListingNeverReportsAFileOutside) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  for (int i = 0; i < 20; ++i) {
    outer.write("vault/sub/deeper/in-" + std::to_string(i) + ".md", "inside");
    outer.write("outside/deeper/in-" + std::to_string(i) + ".md", "OUTSIDE");
  }
  outer.write("vault/top.md", "inside");
  outer.link("vault/swap", outer / "outside");
  const std::string outside_hash = sha256_hex("OUTSIDE");

  ListingCache cache;
  std::uint64_t listings = 0, escapes = 0, files = 0;
  Swapper swapper(outer / "vault/sub", outer / "vault/swap");
  for (auto end = Clock::now() + kRun; Clock::now() < end || listings < kLeastCalls; ++listings) {
    auto r = run_vault_list(vault.string(), {}, ListOptions{2, listings % 2 ? &cache : nullptr, nullptr});
    ASSERT_TRUE(r) << r.error();
    for (const auto& f : r->files) {
      ++files;
      if (f.hash == outside_hash) ++escapes;
    }
  }
  auto swaps = swapper.stop();
  EXPECT_EQ(escapes, 0u) << "over " << listings << " listings and " << swaps << " swaps";
  EXPECT_GT(files, listings);  // the listings did see the notes inside
}

TEST_P(SwapStress, ClaimAndReleaseNeverTouchAFolderOutside) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.mkdir("vault/.quarn");
  outer.write("outside/owner.json", "someone else's file");
  outer.link("vault/swap", outer / "outside");

  std::uint64_t calls = 0;
  Swapper swapper(outer / "vault/.quarn", outer / "vault/swap");
  for (auto end = Clock::now() + kRun; Clock::now() < end || calls < kLeastCalls; ++calls) {
    (void)run_vault_claim(vault.string(), "PC-" + std::to_string(calls % 2));
    (void)run_vault_release(vault.string());
  }
  auto swaps = swapper.stop();
  EXPECT_EQ(outer.read("outside/owner.json"), "someone else's file") << calls << " calls, " << swaps << " swaps";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outer / "outside")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"owner.json"});
}

// The names in `folder`, each with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Watches the trash and puts a link to `outside` in the place of every new
// entry folder as soon as it sees one; the folder itself stays in the trash
// under another name.
class EntryReplacer {
 public:
  EntryReplacer(const fs::path& trash, const fs::path& outside) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    trash_ = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inotify_ < 0 || trash_ < 0 || ::inotify_add_watch(inotify_, trash.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("cannot watch the trash");
    }
    thread_ = std::thread([this, target = outside.string()] {
      alignas(inotify_event) char buffer[16384];
      for (bool last = false; !last;) {
        last = stop_.load();  // one more round after the stop drains what came before it
        pollfd fds{inotify_, POLLIN, 0};
        if (::poll(&fds, 1, 20) <= 0) continue;
        ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if ((ev->mask & IN_ISDIR) == 0 || std::string_view(ev->name).starts_with("held-")) continue;
          std::string held = "held-" + std::to_string(replaced_);
          if (::symlinkat(target.c_str(), trash_, held.c_str()) == 0 &&
              ::renameat2(trash_, held.c_str(), trash_, ev->name, RENAME_EXCHANGE) == 0) {
            ++replaced_;
          } else {
            ::unlinkat(trash_, held.c_str(), 0);
          }
        }
      }
    });
  }
  ~EntryReplacer() {
    stop();
    ::close(inotify_);
    ::close(trash_);
  }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return replaced_;
  }

 private:
  int inotify_ = -1;
  int trash_ = -1;
  std::atomic<bool> stop_{false};
  std::uint64_t replaced_ = 0;
  std::thread thread_;
};

TEST_P(SwapStress, TrashNeverCarriesANoteOutside) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.mkdir("vault/.quarn/trash");
  outer.mkdir("outside");

  std::vector<std::uint64_t> trashed;
  std::uint64_t calls = 0;
  {
    EntryReplacer replacer(vault / ".quarn/trash", outer / "outside");
    for (auto end = Clock::now() + kRun; Clock::now() < end; ++calls) {
      const std::string name = "n" + std::to_string(calls) + ".md";
      const std::string text = "note " + std::to_string(calls);
      outer.write("vault/" + name, text);
      auto r = run_vault_trash(vault.string(), name);
      if (r) {
        trashed.push_back(calls);
        continue;
      }
      // Swapped before the trash could open the entry it made (a replacer
      // woken on the same core runs first): refused, and the note stays.
      EXPECT_TRUE(r.error().starts_with("Cannot open the trash: ")) << name << ": " << r.error();
      EXPECT_EQ(outer.read("vault/" + name), text) << name;
    }
    EXPECT_GT(replacer.stop(), 0u);
  }
  EXPECT_TRUE(fs::is_empty(outer / "outside")) << "after " << calls << " trashes";
  // Every note trashed is in the trash, in the folder made for it, and comes back.
  std::uint64_t kept = 0;
  for (const auto& e : fs::recursive_directory_iterator(vault / ".quarn/trash")) {
    if (e.is_regular_file() && e.path().filename().string().starts_with("n")) ++kept;
  }
  EXPECT_EQ(kept, trashed.size());
  for (std::size_t k = 0; k < trashed.size(); k += std::max<std::size_t>(1, trashed.size() / 20)) {
    const std::string name = "n" + std::to_string(trashed[k]) + ".md";
    auto back = run_vault_restore(vault.string(), name);
    ASSERT_TRUE(back) << name << ": " << back.error();
    EXPECT_TRUE(*back) << name;
    EXPECT_EQ(outer.read("vault/" + name), "note " + std::to_string(trashed[k]));
  }
}

TEST_P(SwapStress, RestoreNeverPullsAFileIn) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  const auto manifest = serialize_trash_manifest({"x.md", "2024-01-01T00:00:00.000Z"});
  outer.write("outside/manifest.json", manifest);
  outer.write("outside/x.md", "outside");
  const auto outside_before = contents(outer / "outside");
  // A real entry for x.md, and a link to the folder outside beside it; the
  // two trade places without end while restore runs. The entry holds a file
  // of someone else's, so it is never removed and can be filled again.
  auto entry = outer.mkdir("vault/.quarn/trash/entry");
  outer.write("vault/.quarn/trash/entry/keep", "someone else's");
  outer.link("vault/.quarn/trash/link", outer / "outside");
  UniqueFd real(::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real);
  auto fill = [&] {
    for (const auto& [name, text] : {std::pair{"manifest.json", manifest}, std::pair{"x.md", std::string("inside")}}) {
      int fd = ::openat(real.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
  };
  fill();

  std::uint64_t calls = 0, restored = 0;
  Swapper swapper(vault / ".quarn/trash/entry", vault / ".quarn/trash/link");
  for (auto end = Clock::now() + kRun; Clock::now() < end; ++calls) {
    auto r = run_vault_restore(vault.string(), "x.md");
    ASSERT_TRUE(r) << r.error();
    if (!*r) continue;
    ++restored;
    ASSERT_EQ(outer.read("vault/x.md"), "inside") << "after " << calls << " calls";
    fs::remove(vault / "x.md");
    fill();
  }
  auto swaps = swapper.stop();
  EXPECT_EQ(contents(outer / "outside"), outside_before) << calls << " calls, " << swaps << " swaps";
  EXPECT_GT(restored, 0u);
}

// An empty folder stands where a trashed note (or folder) comes back, and
// trades places with a note (or a folder of notes) of the user's beside it
// again and again (a sync client renaming, say) while the restore runs. No
// move of the restore replaces what stands there at that moment: each note
// is afterwards in the vault or its trash exactly once.
TEST(RestoreRace, NoNoteIsLostOrDoubledWhileItsPlaceTradesWithANote) {
  struct Case {
    const char* what;
    std::string inner;  // "" for a note, else the name of the note in a folder
  };
  const Case cases[] = {{"a note", ""}, {"a folder", "/inner.md"}};
  constexpr int kRuns = 300;
  for (const Case& c : cases) {
    int restored = 0;
    std::uint64_t swaps = 0;
    for (int run = 0; run < kRuns; ++run) {
      TempFolder vault;
      vault.write("a" + c.inner, "trashed");
      ASSERT_TRUE(run_vault_trash(vault.str(), "a"));
      vault.mkdir("a");
      vault.write("a.bak" + c.inner, "the user's");
      std::expected<bool, std::string> r;
      {
        Swapper swapper(vault / "a", vault / "a.bak");
        ASSERT_TRUE(swapper.swapping());
        r = run_vault_restore(vault.str(), "a");
        swaps += swapper.stop();
      }
      if (r) {
        EXPECT_TRUE(*r) << c.what << ", run " << run;
        ++restored;
      } else {
        // What stood there when the restore looked stays (the guard may
        // also meet a folder turned file on its walk), and so does the
        // item in the trash.
        EXPECT_TRUE(r.error().starts_with("Cannot put that file back: ") ||
                    r.error().starts_with("Cannot resolve that path: "))
            << c.what << ", run " << run << ": " << r.error();
      }
      std::map<std::string, int> seen;
      for (const auto& e : fs::recursive_directory_iterator(vault.path())) {
        if (!e.is_regular_file() || e.path().filename() == "manifest.json") continue;
        std::ifstream in(e.path(), std::ios::binary);
        ++seen[std::string(std::istreambuf_iterator<char>(in), {})];
      }
      EXPECT_EQ(seen, (std::map<std::string, int>{{"the user's", 1}, {"trashed", 1}})) << c.what << ", run " << run;
    }
    // Some runs put the item back: the race was run, not always refused.
    EXPECT_GT(restored, 0) << c.what << ": " << swaps << " swaps";
  }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndNameByName, SwapStress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NameByName" : "Openat2"; });

}  // namespace
}  // namespace quarn_desktop::vault
