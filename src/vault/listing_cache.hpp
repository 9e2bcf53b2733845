#pragma once
// What a listing learnt about each note's content, kept per vault folder so
// that listing it again reads only notes whose metadata changed since.
//
// A note is known by what stat says of it: device, inode, size, change and
// modification times in nanoseconds. Any write or rename of a file sets its
// change time to the current time, so an unchanged stat means unchanged
// bytes, except for a note whose times are too close to the moment it was
// read: a write in the same clock tick could leave every field as it was.
// Such notes are never kept (the racy-timestamp rule of git's index), so they
// are read again by every listing until their times are old enough.
// Like git's index, it trusts an unchanged stat where none can vouch: a store
// through a shared memory mapping into a page that was already dirty changes
// the bytes but not the times, so the note's old hash is listed until a later
// write stamps them.
//
// Memory: an entry is about 120 bytes (key, times, size, a 32-byte digest,
// the hash node and its bucket). At most `max_notes` entries are kept over at
// most `max_folders` folders, the least recently listed folder dropped first;
// with the defaults, 400,000 notes over 8 folders, about 48 MB at most.
// Nothing is written to disk.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn_desktop::vault {

struct NoteStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const NoteStat&) const = default;
};

NoteStat note_stat_of(const struct stat& st);

// Times within this much of a listing's start may still be shared by a later
// write (the kernel stamps files from a coarse clock, some file systems keep
// whole or even two seconds).
inline constexpr std::int64_t kRacyWindowNs = 3'000'000'000;

// True when the note's stat cannot vouch for its bytes as read by a listing
// that started at `listed_at_ns` (nanoseconds since 1970).
bool stat_is_racy(const NoteStat& st, std::int64_t listed_at_ns);

class ListingCache {
 public:
  static constexpr std::size_t kDefaultMaxNotes = 400'000;
  static constexpr std::size_t kDefaultMaxFolders = 8;

  // One vault folder's notes. Safe to use from several threads and listings at once.
  class Folder {
   public:
    Folder(std::shared_ptr<std::atomic<std::size_t>> total, std::size_t max_notes, std::function<std::int64_t()> now)
        : total_(std::move(total)), max_notes_(max_notes), now_(std::move(now)) {}
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    struct Listing {
      std::uint64_t mark;       // for the notes it meets; end_listing() drops the rest
      std::int64_t started_ns;  // its start, for the racy rule
    };
    Listing begin_listing();
    // The lower-case hex SHA-256 kept for exactly this stat, if any.
    std::optional<std::string> lookup(const NoteStat& st, std::uint64_t listing);
    // Keeps `hex` for `st` unless the stat is racy for a listing that started
    // at `listed_at_ns`, or the cache is full.
    void store(const NoteStat& st, std::string_view hex, std::int64_t listed_at_ns, std::uint64_t listing);
    // Drops what the listing `listing` did not meet (deleted or left-out notes).
    void end_listing(std::uint64_t listing);
    std::size_t size() const;

   private:
    struct Key {
      std::uint64_t device, inode;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      std::size_t operator()(const Key& k) const noexcept { return std::hash<std::uint64_t>{}(k.inode * 31 + k.device); }
    };
    struct Known {
      std::uint64_t size;
      std::int64_t modified_ns, changed_ns;
      std::uint64_t seen;  // the latest listing that met it
      std::array<unsigned char, 32> digest;
    };
    // Locked in shards: the notes of one listing are looked up from several threads.
    struct Shard {
      mutable std::mutex mutex;
      std::unordered_map<Key, Known, KeyHash> notes;
    };
    static constexpr std::size_t kShards = 16;
    Shard& shard_of(const Key& key) { return shards_[(key.inode ^ key.device) % kShards]; }
    std::array<Shard, kShards> shards_;
    std::atomic<std::uint64_t> listings_{0};
    std::shared_ptr<std::atomic<std::size_t>> total_;
    const std::size_t max_notes_;
    const std::function<std::int64_t()> now_;
  };

  // `now` gives nanoseconds since 1970 (the wall clock unless a test says otherwise).
  explicit ListingCache(std::size_t max_notes = kDefaultMaxNotes, std::size_t max_folders = kDefaultMaxFolders,
                        std::function<std::int64_t()> now = {});

  // The cache of the canonical vault folder `base`, made when missing.
  std::shared_ptr<Folder> folder(const std::string& base);
  // Entries held over every folder.
  std::size_t notes() const { return total_->load(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<Folder>>> folders_;  // most recently listed first
  std::shared_ptr<std::atomic<std::size_t>> total_ = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t max_notes_;
  const std::size_t max_folders_;
  const std::function<std::int64_t()> now_;
};

// The cache that vault_list uses.
ListingCache& shared_listing_cache();

}  // namespace quarn_desktop::vault
