/*
 * Tests ListingCache, which run_vault_list consults through ListOptions to reuse note hashes from
 * earlier listings. Each stored hash is keyed by a note's stat fields and taken only on an exact
 * match of all of them. Most tests compare a cached listing with an uncached one, text for text,
 * and read ListingStats to see how many notes were hashed again. The cache is built with a note
 * limit, a folder limit and a clock. Stats too close to the listing's start are never kept.
 */
#include "src/vault/listing_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "src/support/json_read.hpp"
#include "src/vault/listing.hpp"
#include "src/vault/sha256.hpp"
#include "src/vault/time_stamps.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using testing::TempFolder;

constexpr std::int64_t kSecond = 1'000'000'000;

// The real wall clock in nanoseconds since 1970; later_now adds 60 s to it.
std::int64_t real_now() { return static_cast<std::int64_t>(unix_nanos_now()); }

// Each listing as if it ran long after the changes before it, so that the
// notes it reads are old enough to be kept.
std::int64_t later_now() { return real_now() + 60 * kSecond; }

// Lists without any cache. On error it records a failure and returns "", so the comparison that
// follows fails too instead of crashing.
std::string full_listing(const TempFolder& vault, const std::vector<std::string>& excluded = {}) {
  auto r = run_vault_list(vault.str(), excluded, ListOptions{});
  if (!r) ADD_FAILURE() << r.error();
  return r ? to_json(std::move(*r)).dump() : "";
}

std::string cached_listing(const TempFolder& vault, ListingCache& cache, ListingStats& stats,
                           const std::vector<std::string>& excluded = {}) {
  auto r = run_vault_list(vault.str(), excluded, ListOptions{0, &cache, &stats});
  if (!r) ADD_FAILURE() << r.error();
  return r ? to_json(std::move(*r)).dump() : "";
}

// Sets access and modification time to the same instant; utimensat takes the pair in that order.
void set_mtime(const std::filesystem::path& p, timespec when) {
  timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// st_mtim keeps nanoseconds, so a time read here can be written back exactly by set_mtime.
timespec mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

// The file system stamps files from a coarse clock: let it move on, so a
// change made now cannot share the times of what was just listed.
void let_the_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

// The cache's clock is pinned at listed_at, so each case's times are measured against a known
// listing start. A stat is kept only when both its modified and changed times lie earlier than
// kRacyWindowNs before the start. A time one nanosecond further back is kept; one second back, the
// same instant, or a time ahead is not. stat_is_racy must give the opposite of what the cache
// kept.
TEST(ListingCache, RacyStatsAreNeverKept) {
  const std::string hex = sha256_hex("x");
  const std::int64_t listed_at = 1'700'000'000 * kSecond;
  struct Case {
    const char* what;
    std::int64_t modified, changed;
    bool kept;
  };
  const Case cases[] = {
      {"both well before the listing", listed_at - 10 * kSecond, listed_at - 10 * kSecond, true},
      {"changed within the window", listed_at - 10 * kSecond, listed_at - kSecond, false},
      {"modified within the window", listed_at - kSecond, listed_at - 10 * kSecond, false},
      {"changed in the same tick as the listing", listed_at - 10 * kSecond, listed_at, false},
      {"times in the future", listed_at + kSecond, listed_at + kSecond, false},
      {"just outside the window", listed_at - kRacyWindowNs - 1, listed_at - kRacyWindowNs - 1, true},
  };
  for (const auto& c : cases) {
    ListingCache cache(100, 4, [&] { return listed_at; });
    auto folder = cache.folder("/v");
    auto listing = folder->begin_listing();
    // The fields go in the order device, inode, size, modified_ns, changed_ns, the same order the
    // next test bumps them in.
    NoteStat st{1, 2, 3, c.modified, c.changed};
    folder->store(st, hex, listing.started_ns, listing.mark);
    EXPECT_EQ(folder->lookup(st, listing.mark).has_value(), c.kept) << c.what;
    EXPECT_EQ(stat_is_racy(st, listed_at), !c.kept) << c.what;
  }
}

TEST(ListingCache, AnyFieldOfTheStatChangedIsAMiss) {
  // With later_now the listing seems to start a minute after real time, so stamps at 1,000 s are
  // far outside the racy window and get stored.
  ListingCache cache(100, 4, later_now);
  auto folder = cache.folder("/v");
  auto listing = folder->begin_listing();
  const NoteStat st{1, 2, 3, 1'000 * kSecond, 1'000 * kSecond};
  folder->store(st, sha256_hex("x"), listing.started_ns, listing.mark);
  ASSERT_EQ(folder->lookup(st, listing.mark), sha256_hex("x"));
  // Each lambda bumps one field by one. The lookup must miss every time, so no single field is
  // left out of the key.
  for (auto change : std::initializer_list<std::function<void(NoteStat&)>>{
           [](NoteStat& s) { s.device++; }, [](NoteStat& s) { s.inode++; }, [](NoteStat& s) { s.size++; },
           [](NoteStat& s) { s.modified_ns++; }, [](NoteStat& s) { s.changed_ns++; }}) {
    NoteStat other = st;
    change(other);
    EXPECT_FALSE(folder->lookup(other, listing.mark).has_value());
  }
}

// After each change the cached listing equals a full listing, byte for byte,
// and only the notes the change touched were read again.
TEST(ListingCache, EqualsAFullListingAfterEveryChange) {
  struct Case {
    const char* what;
    std::function<void(const TempFolder&)> change;
    std::uint64_t read_again;  // notes the cached listing must read
  };
  // read_again is how many notes the second listing hashes. A same-size rewrite with its old mtime
  // put back is still caught, because the changed time moves. A renamed folder reads nothing:
  // lookups match on the stat alone, not on the path. A deleted note reads nothing, and an added
  // one reads only itself.
  const Case cases[] = {
      {"nothing changed", [](const TempFolder&) {}, 0},
      {"same-size rewrite", [](const TempFolder& v) { v.write("a.md", "AAAA"); }, 1},
      {"replaced by rename",
       [](const TempFolder& v) {
         v.write("new.tmp", "bbbb");
         std::filesystem::rename(v / "new.tmp", v / "b.md");
       },
       1},
      {"rewritten and touched back to its old time",
       [](const TempFolder& v) {
         auto old = mtime_of(v / "sub/c.md");
         v.write("sub/c.md", "CCCC");
         set_mtime(v / "sub/c.md", old);
       },
       1},
      {"deleted and re-created",
       [](const TempFolder& v) {
         std::filesystem::remove(v / "a.md");
         v.write("a.md", "zzzz");
       },
       1},
      {"folder renamed", [](const TempFolder& v) { std::filesystem::rename(v / "sub", v / "moved"); }, 0},
      {"note deleted", [](const TempFolder& v) { std::filesystem::remove(v / "b.md"); }, 0},
      {"note added", [](const TempFolder& v) { v.write("sub/new.md", "nnnn"); }, 1},
  };
  for (const auto& c : cases) {
    TempFolder vault;
    vault.write("a.md", "aaaa");
    vault.write("b.md", "bbbb");
    vault.write("sub/c.md", "cccc");
    vault.write("sub/d.txt", "dddd");
    // Gives c.md a fixed old time, so the touch-back case puts back a time far from the current
    // clock.
    set_mtime(vault / "sub/c.md", {1'600'000'000, 123'456'789});
    ListingCache cache(100, 4, later_now);
    ListingStats stats;
    ASSERT_EQ(cached_listing(vault, cache, stats), full_listing(vault)) << c.what;
    EXPECT_EQ(stats.notes_read, 4u) << c.what;
    // Without this pause a change could carry the same stamps as the first listing saw and go
    // unnoticed.
    let_the_clock_tick();
    c.change(vault);
    EXPECT_EQ(cached_listing(vault, cache, stats), full_listing(vault)) << c.what;
    EXPECT_EQ(stats.notes_read, c.read_again) << c.what;
    // Every note here is four bytes long, so the bytes read are four times the notes read.
    EXPECT_EQ(stats.bytes_read, 4 * c.read_again) << c.what;
  }
}

// With the real clock every note just written is racy: a rewrite of the same
// size within the same second, even within the same clock tick, is seen.
TEST(ListingCache, SameSizeRewriteWithinTheSameSecondIsHashedAgain) {
  TempFolder vault;
  // Built with its defaults, which the comment above calls the real clock. Every note written just
  // now therefore falls inside the racy window.
  ListingCache cache;
  ListingStats stats;
  for (int round = 0; round < 20; ++round) {
    std::string text(8, static_cast<char>('a' + round));
    vault.write("a.md", text);
    auto now = mtime_of(vault / "a.md");
    // Cutting the time to whole seconds means each round's rewrite can share its mtime with the
    // round before. Only the racy rule then forces a new hash, which the hash check on the next
    // lines confirms.
    set_mtime(vault / "a.md", {now.tv_sec, 0});  // whole seconds, as coarse file systems keep them
    auto listed = cached_listing(vault, cache, stats);
    EXPECT_EQ(listed, full_listing(vault));
    EXPECT_NE(listed.find(sha256_hex(text)), std::string::npos) << round;
    EXPECT_EQ(stats.notes_read, 1u);
  }
  EXPECT_EQ(cache.notes(), 0u);  // nothing that young is kept
}

TEST(ListingCache, MemoryIsBoundedAcrossNotesAndFolders) {
  // Holds at most 5 notes and 2 folders. With eight notes, 5 are stored, so the second listing
  // hashes the other 3 again.
  ListingCache cache(5, 2, later_now);
  TempFolder one, two, three;
  for (int i = 0; i < 8; ++i) one.write("n" + std::to_string(i) + ".md", std::to_string(i));
  ListingStats stats;
  EXPECT_EQ(cached_listing(one, cache, stats), full_listing(one));
  EXPECT_EQ(cache.notes(), 5u);
  EXPECT_EQ(cached_listing(one, cache, stats), full_listing(one));
  EXPECT_EQ(stats.notes_read, 3u);  // those that found no room

  // Notes gone from the folder leave the cache at the end of the listing,
  // making room for the next.
  for (int i = 0; i < 6; ++i) std::filesystem::remove(one / ("n" + std::to_string(i) + ".md"));
  EXPECT_EQ(cached_listing(one, cache, stats), full_listing(one));
  // The stale entries leave only as the listing ends. The bound here is therefore "at most two",
  // and the listing after it settles at exactly the two notes that remain.
  EXPECT_LE(cache.notes(), 2u);
  EXPECT_EQ(cached_listing(one, cache, stats), full_listing(one));
  EXPECT_EQ(cache.notes(), 2u);

  two.write("a.md", "a");
  three.write("b.md", "b");
  // Listing two adds one note, for 3 in all. Listing three is a third folder over the limit of 2,
  // so it evicts one, the least recently listed. Two notes then remain, and one's two notes must
  // be hashed again.
  cached_listing(two, cache, stats);
  EXPECT_EQ(cache.notes(), 3u);
  cached_listing(three, cache, stats);  // a third folder drops the least recently listed
  EXPECT_EQ(cache.notes(), 2u);
  EXPECT_EQ(cached_listing(one, cache, stats), full_listing(one));
  EXPECT_EQ(stats.notes_read, 2u);
}

TEST(ListingCache, ListingsOnSeveralThreadsAtOnceAgree) {
  TempFolder vault;
  for (int i = 0; i < 300; ++i) vault.write("d" + std::to_string(i % 5) + "/n" + std::to_string(i) + ".md", "x" + std::to_string(i));
  const std::string expected = full_listing(vault);
  ListingCache cache(1000, 2, later_now);
  // One slot per listing: each thread writes only slots t*5 to t*5+4, so the threads never write
  // the same string.
  std::vector<std::string> answers(6 * 5);
  {
    // The jthreads join when this block ends, so every answer is written before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          ListingStats stats;
          auto r = run_vault_list(vault.str(), {}, ListOptions{2, &cache, &stats});
          answers[t * 5 + i] = r ? to_json(std::move(*r)).dump() : r.error();
        }
      });
    }
  }
  for (const auto& a : answers) EXPECT_EQ(a, expected);
  // All 300 notes fit under the limit of 1,000 and share one folder entry, so every one is stored
  // exactly once despite the concurrent listings.
  EXPECT_EQ(cache.notes(), 300u);
}

TEST(ListingCache, ExcludedFoldersAndNamesStayAsInAFullListing) {
  TempFolder vault;
  vault.write("keep/a.md", "a");
  vault.write("archive/b.md", "b");
  vault.write("skip.png", "p");
  ListingCache cache(100, 4, later_now);
  ListingStats stats;
  EXPECT_EQ(cached_listing(vault, cache, stats), full_listing(vault));
  EXPECT_EQ(cached_listing(vault, cache, stats, {"archive"}), full_listing(vault, {"archive"}));
  EXPECT_EQ(stats.notes_read, 0u);
  EXPECT_EQ(cached_listing(vault, cache, stats), full_listing(vault));
  // The listing that excluded archive never saw archive/b.md. Its entry was dropped then, and it
  // must be hashed again once the folder is back.
  EXPECT_EQ(stats.notes_read, 1u);  // dropped while it was left out
}

}  // namespace
}  // namespace quarn_desktop::vault
