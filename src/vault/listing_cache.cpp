/*
 * Keeps, per vault folder, the SHA-256 each note had when last listed, keyed by device and inode
 * and valid only while size and both times match. A listing calls begin_listing, then lookup for
 * each note and store after hashing a miss, then end_listing to drop notes it did not meet.
 * Entries sit in sixteen mutex-guarded shards so hashing threads can work at once. A shared atomic
 * counter totals entries over all folders against max_notes, and folders are kept most recently
 * listed first, the oldest dropped past max_folders.
 */
#include "src/vault/listing_cache.hpp"

#include <algorithm>

#include "src/vault/time_stamps.hpp"

namespace quarn_desktop::vault {
namespace {

// For example, 2 s and 5 ns gives 2,000,000,005.
std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only 64 lower-case hex digits parse; upper-case or another length gives none, so store keeps
// nothing. For example, "a3" gives 10 << 4 | 3 = 163.
std::optional<std::array<unsigned char, 32>> digest_of(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::string hex_of(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

NoteStat note_stat_of(const struct stat& st) {
  return NoteStat{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The later of the two times counts. For a listing started at 10 s, a note modified at 7.5 s is
// racy (7.5 ≥ 10 − 3) and one at 6.9 s is not.
bool stat_is_racy(const NoteStat& st, std::int64_t listed_at_ns) {
  return std::max(st.modified_ns, st.changed_ns) >= listed_at_ns - kRacyWindowNs;
}

// Gives this folder's entries back to the shared total, so a dropped folder frees its share of
// max_notes.
ListingCache::Folder::~Folder() { total_->fetch_sub(size()); }

ListingCache::Folder::Listing ListingCache::Folder::begin_listing() {
  // The clock is read before anything of the listing is looked at: a note
  // changed after this moment may share the times of what it reads.
  std::int64_t started = now_();
  return Listing{++listings_, started};
}

std::optional<std::string> ListingCache::Folder::lookup(const NoteStat& st, std::uint64_t listing) {
  const Key key{st.device, st.inode};
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.notes.find(key);
  if (it == shard.notes.end()) return std::nullopt;
  Known& known = it->second;
  // A changed field is only a miss; the stale entry stays for store to overwrite.
  if (known.size != st.size || known.modified_ns != st.modified_ns || known.changed_ns != st.changed_ns) {
    return std::nullopt;
  }
  // max keeps a later listing's mark from being lowered by an earlier one running at the same
  // time.
  known.seen = std::max(known.seen, listing);
  return hex_of(known.digest);
}

void ListingCache::Folder::store(const NoteStat& st, std::string_view hex, std::int64_t listed_at_ns,
                                 std::uint64_t listing) {
  if (stat_is_racy(st, listed_at_ns)) return;
  auto digest = digest_of(hex);
  if (!digest) return;
  Known known{st.size, st.modified_ns, st.changed_ns, listing, *digest};
  const Key key{st.device, st.inode};
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  auto [it, added] = shard.notes.try_emplace(key, known);
  if (!added) {
    known.seen = std::max(known.seen, it->second.seen);  // a later listing met it too
    it->second = known;
    return;
  }
  // Full: the note is simply read again next time.
  if (total_->fetch_add(1) >= max_notes_) {
    total_->fetch_sub(1);
    shard.notes.erase(it);
  }
}

void ListingCache::Folder::end_listing(std::uint64_t listing) {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    // A note met by a later listing carries a higher mark and survives.
    std::size_t dropped = std::erase_if(shard.notes, [&](const auto& item) { return item.second.seen < listing; });
    total_->fetch_sub(dropped);
  }
}

std::size_t ListingCache::Folder::size() const {
  std::size_t n = 0;
  // Each shard is locked in turn, so the sum is not one snapshot while stores run.
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.notes.size();
  }
  return n;
}

// A max_folders of 0 becomes 1 so a new folder is not dropped at once; an empty `now` means the
// wall clock.
ListingCache::ListingCache(std::size_t max_notes, std::size_t max_folders, std::function<std::int64_t()> now)
    : max_notes_(max_notes),
      max_folders_(std::max<std::size_t>(1, max_folders)),
      now_(now ? std::move(now) : [] { return static_cast<std::int64_t>(unix_nanos_now()); }) {}

std::shared_ptr<ListingCache::Folder> ListingCache::folder(const std::string& base) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.first == base; });
  if (it != folders_.end()) {
    // Moves the found folder to the front without copying it.
    folders_.splice(folders_.begin(), folders_, it);
    return folders_.front().second;
  }
  folders_.emplace_front(base, std::make_shared<Folder>(total_, max_notes_, now_));
  // A listing still running on a dropped folder keeps it alive until it ends.
  while (folders_.size() > max_folders_) folders_.pop_back();
  return folders_.front().second;
}

void ListingCache::clear() {
  std::lock_guard lock(mutex_);
  folders_.clear();
}

ListingCache& shared_listing_cache() {
  // Never destroyed: a listing on a worker thread may still use it at exit.
  static auto* cache = new ListingCache();
  return *cache;
}

}  // namespace quarn_desktop::vault
