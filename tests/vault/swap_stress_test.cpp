// While a folder of the vault, or its .quarn, is swapped for a link to a
// folder outside again and again, the listing reports nothing from outside
// and the claim and release write or delete nothing there.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/vault/listing.hpp"
#include "src/vault/listing_cache.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/owner_claim.hpp"
#include "src/vault/sha256.hpp"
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

// Swaps `a` and `b` (a folder and a link to a folder outside) atomically until told to stop.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b)
      : thread_([this, a = std::move(a), b = std::move(b)] {
          while (!stop_.load()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }
        }) {}
  ~Swapper() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::uint64_t swaps_ = 0;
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

INSTANTIATE_TEST_SUITE_P(Openat2AndNameByName, SwapStress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NameByName" : "Openat2"; });

}  // namespace
}  // namespace quarn_desktop::vault
