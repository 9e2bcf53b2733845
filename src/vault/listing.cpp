#include "src/vault/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "src/support/os_error.hpp"
#include "src/support/text.hpp"
#include "src/vault/listing_cache.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/sha256.hpp"
#include "src/vault/time_stamps.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

constexpr std::array<std::string_view, 8> kSkippedFolders = {
    ".git", ".obsidian", ".trash", ".quarn", "node_modules", ".next", ".venv", "__pycache__",
};
constexpr std::array<std::string_view, 3> kNoteExtensions = {"md", "markdown", "txt"};
constexpr std::string_view kDrawingEnding = ".excalidraw.md";

// Below this many notes the hashing stays on the calling thread.
constexpr std::size_t kParallelThreshold = 64;

enum class Kind { kFile, kFolder, kLink, kOther };

struct Entry {
  std::string name;
  Kind kind;
};

struct Level {
  std::string rel;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

bool ends_with_ascii_lower(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  auto tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool has_note_extension(std::string_view name) {
  for (auto ext : kNoteExtensions) {
    if (name.size() > ext.size() && name[name.size() - ext.size() - 1] == '.' && ends_with_ascii_lower(name, ext)) {
      return true;
    }
  }
  return false;
}

// The name tests a file must pass before it is read.
bool passes_name_tests(std::string_view name) {
  if (!support::is_valid_utf8(name)) return false;  // cannot be named in the answer
  if (name.starts_with('.')) return false;
  if (name.ends_with(kDrawingEnding)) return false;
  return has_note_extension(name);
}

Kind kind_of(int dirfd, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
    if (S_ISLNK(st.st_mode)) return Kind::kLink;
    if (S_ISDIR(st.st_mode)) return Kind::kFolder;
    return S_ISREG(st.st_mode) ? Kind::kFile : Kind::kOther;
  }
  if (type == DT_LNK) return Kind::kLink;
  if (type == DT_DIR) return Kind::kFolder;
  return type == DT_REG ? Kind::kFile : Kind::kOther;
}

// Reads a folder's entries in enumeration order; a failure part way keeps
// what was read. The descriptor is closed before the walk goes deeper, so
// the depth of the tree never costs descriptors.
std::expected<std::vector<Entry>, int> read_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;  // the end, or a failed step: what we have stays
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), kind_of(::dirfd(dir), e->d_name, e->d_type)});
  }
  ::closedir(dir);
  return entries;
}

std::vector<std::string> clean_exclusions(const std::vector<std::string>& excluded) {
  std::vector<std::string> out;
  for (const auto& e : excluded) {
    std::size_t first = e.find_first_not_of('/');
    if (first == std::string::npos) continue;
    std::size_t last = e.find_last_not_of('/');
    out.push_back(e.substr(first, last - first + 1));
  }
  return out;
}

bool is_excluded(std::string_view rel, const std::vector<std::string>& exclusions) {
  for (const auto& e : exclusions) {
    if (rel == e || (rel.size() > e.size() && rel.starts_with(e) && rel[e.size()] == '/')) return true;
  }
  return false;
}

bool folder_is_left_out(std::string_view name, std::string_view rel, const std::vector<std::string>& exclusions) {
  if (name.starts_with('.')) return true;
  if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) return true;
  if (!support::is_valid_utf8(name)) return true;  // nothing beneath could be named
  if (!is_safe_vault_path(rel)) return true;         // nothing beneath could be opened by the page
  return is_excluded(rel, exclusions);
}

VaultFile file_record(std::string rel, std::string hash, const struct stat& st) {
  auto modified = whole_second_utc_text(st.st_mtim.tv_sec);
  return VaultFile{std::move(rel), std::move(hash), static_cast<std::uint64_t>(st.st_size),
                   modified ? std::move(*modified) : now_iso_utc()};
}

// What the readers of one listing share: where the notes are, where to keep
// what was learnt, and the counts.
struct ReadContext {
  int base_fd;
  ListingCache::Folder* cache;  // may be null
  std::uint64_t listing;        // the cache's mark for this listing
  std::int64_t started_ns;      // when this listing began, for the racy rule
  std::atomic<std::uint64_t> notes_read{0};
  std::atomic<std::uint64_t> bytes_read{0};
};

// Records one note. When the cache vouches for its stat, that is all (one
// stat, relative to the folder); else the note is read once, in chunks,
// hashing as it goes. None when it cannot be read as a regular file or its
// metadata cannot be taken afterwards.
class NoteReader {
 public:
  explicit NoteReader(ReadContext& context) : context_(context), buffer_(new char[kBufferSize]) {}

  // `dir` is the note's folder as the walk opened it; `name` a plain name in it.
  std::optional<VaultFile> read(int dir, const std::string& name, std::string rel) {
    if (dir < 0) return std::nullopt;  // the folder was gone when the walk came back to it
    if (context_.cache != nullptr) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        if (auto hash = context_.cache->lookup(note_stat_of(st), context_.listing)) {
          return file_record(std::move(rel), std::move(*hash), st);
        }
      }
    }
    // Non-blocking and type-checked on the descriptor: a pipe or device named
    // like a note must not hang the listing. O_NOFOLLOW: links are not listed.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat before;
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    context_.notes_read.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer_.get(), kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        digest_.hex();  // reset for the next note
        context_.bytes_read.fetch_add(total, std::memory_order_relaxed);
        return std::nullopt;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      digest_.update(buffer_.get(), static_cast<std::size_t>(n));
    }
    context_.bytes_read.fetch_add(total, std::memory_order_relaxed);
    std::string hash = digest_.hex();
    // Metadata after the content, as a later look at the same file would see it.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // Kept only when nothing changed while it was read.
    if (context_.cache != nullptr && note_stat_of(before) == note_stat_of(st)) {
      context_.cache->store(note_stat_of(st), hash, context_.started_ns, context_.listing);
    }
    return file_record(std::move(rel), std::move(hash), st);
  }

 private:
  static constexpr std::size_t kBufferSize = 128 * 1024;
  ReadContext& context_;
  std::unique_ptr<char[]> buffer_;
  Sha256 digest_;
};

// Notes of one folder, with the folder's descriptor as the walk opened it.
struct NoteBatch {
  std::shared_ptr<UniqueFd> folder;
  std::string rel;                                          // the folder's, "" for the top
  std::vector<std::pair<std::string, std::size_t>> notes;  // name, slot in the answer
};

using Found = std::vector<std::pair<std::size_t, std::optional<VaultFile>>>;

// Records the notes the walk finds while it goes on finding more: the walking
// thread adds batches, worker threads take them, each with its own reader,
// and every record lands at the slot of its note, so the walk's order is
// kept. Notes are opened relative to their folder's descriptor, which a batch
// holds until it is done; the walk runs a batch itself when too many wait,
// which bounds the descriptors held. The workers start only once the vault
// has enough notes to be worth them; at the end the walking thread helps.
class NotePool {
 public:
  NotePool(ReadContext& context, unsigned threads)
      : context_(context), threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
        own_reader_(context) {}
  NotePool(const NotePool&) = delete;
  NotePool& operator=(const NotePool&) = delete;
  ~NotePool() { finish(); }

  void add(NoteBatch batch) {
    std::optional<NoteBatch> run_here;
    {
      std::lock_guard lock(mutex_);
      notes_ += batch.notes.size();
      queue_.push_back(std::move(batch));
      if (!started_ && threads_ > 1 && notes_ >= kParallelThreshold) {
        started_ = true;
        try {
          for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // No more threads to be had: those started, and this one, do the work.
        }
      }
      if (queue_.size() > kMaxQueued) {
        run_here = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    ready_.notify_one();
    if (run_here) run(*run_here, own_reader_, own_found_);
  }

  // Every note's record (none for a note that could not be read), by slot.
  Found finish() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return {};
      done_ = true;
    }
    ready_.notify_all();
    work();
    workers_.clear();  // joins
    std::lock_guard lock(mutex_);
    for (auto& item : own_found_) found_.push_back(std::move(item));
    return std::move(found_);
  }

 private:
  static constexpr std::size_t kMaxQueued = 64;

  static void run(NoteBatch& batch, NoteReader& reader, Found& found) {
    for (auto& [name, slot] : batch.notes) {
      std::string rel = batch.rel.empty() ? name : batch.rel + "/" + name;
      found.emplace_back(slot, reader.read(batch.folder->get(), name, std::move(rel)));
    }
  }

  void work() {
    NoteReader reader(context_);
    Found found;
    for (;;) {
      NoteBatch batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) break;  // done and nothing left
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      run(batch, reader, found);
    }
    std::lock_guard lock(mutex_);
    for (auto& item : found) found_.push_back(std::move(item));
  }

  ReadContext& context_;
  const unsigned threads_;
  NoteReader own_reader_;  // the walking thread's, for batches it runs itself
  Found own_found_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<NoteBatch> queue_;
  std::size_t notes_ = 0;
  bool done_ = false;
  bool started_ = false;
  Found found_;
  std::vector<std::jthread> workers_;
};

// Walks depth first in enumeration order. Each folder is opened relative to
// the one above it with no link followed, so a folder swapped for a link
// mid-walk is never entered, and its notes are opened relative to it. Files
// that fail the name tests are counted.
class Walker {
 public:
  Walker(ReadContext& context, std::vector<std::string> exclusions, NotePool& pool)
      : context_(context), exclusions_(std::move(exclusions)), pool_(pool) {}

  // Returns how many notes went to the pool; their slots are 0, 1, 2...
  std::size_t walk(std::vector<Entry> top, std::uint64_t& skipped) {
    stack_.push_back(Level{"", std::move(top), 0});
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.next == level.entries.size()) {
        flush();
        stack_.pop_back();
        folder_.reset();  // opened again only if the level above needs it
        continue;
      }
      const Entry& entry = level.entries[level.next++];
      std::string rel = level.rel.empty() ? entry.name : level.rel + "/" + entry.name;
      switch (entry.kind) {
        case Kind::kLink:
          break;  // never followed, listed or counted
        case Kind::kFolder: {
          if (folder_is_left_out(entry.name, rel, exclusions_)) break;
          int parent = folder_fd();
          if (parent < 0) break;
          UniqueFd child(::openat(parent, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!child) break;
          int list_fd = ::dup(child.get());
          if (list_fd < 0) break;
          auto entries = read_folder(list_fd);
          if (!entries) break;
          flush();
          stack_.push_back(Level{std::move(rel), std::move(*entries), 0});  // `level` is stale from here
          folder_ = std::make_shared<UniqueFd>(std::move(child));
          break;
        }
        case Kind::kFile:
        case Kind::kOther:
          // Pipes, sockets and devices pass the name tests like files do, and
          // then fail to be read as one.
          if (entry.kind == Kind::kFile && passes_name_tests(entry.name) && is_safe_vault_path(rel)) {
            if (batch_.notes.empty()) {
              folder_fd();
              batch_.folder = folder_;
              batch_.rel = level.rel;
            }
            batch_.notes.emplace_back(entry.name, slots_++);
            if (batch_.notes.size() >= kBatchSize) flush();
          } else {
            ++skipped;
          }
          break;
      }
    }
    return slots_;
  }

 private:
  static constexpr std::size_t kBatchSize = 32;

  // The descriptor of the folder on top of the stack (-1 when it cannot be
  // had). After the walk comes back up from a subfolder it is opened again
  // below the vault, so the walk itself holds one folder open however deep
  // the tree.
  int folder_fd() {
    if (!folder_) {
      const std::string& rel = stack_.back().rel;
      folder_ = std::make_shared<UniqueFd>(rel.empty() ? ::fcntl(context_.base_fd, F_DUPFD_CLOEXEC, 0)
                                                       : open_beneath(context_.base_fd, rel, O_RDONLY | O_DIRECTORY));
    }
    return folder_->get();
  }

  void flush() {
    if (batch_.notes.empty()) return;
    pool_.add(std::move(batch_));
    batch_ = NoteBatch{};
  }

  ReadContext& context_;
  const std::vector<std::string> exclusions_;
  NotePool& pool_;
  std::vector<Level> stack_;
  std::shared_ptr<UniqueFd> folder_;
  NoteBatch batch_;
  std::size_t slots_ = 0;
};

}  // namespace

support::Json to_json(VaultListing&& listing) {
  // The strings are moved, not copied.
  support::Json files_json = support::Json::array();
  auto& files = files_json.get_ref<support::Json::array_t&>();
  files.reserve(listing.files.size());
  for (auto& f : listing.files) {
    support::Json::object_t item;
    item.reserve(4);
    item.emplace_back("path", std::move(f.path));
    item.emplace_back("hash", std::move(f.hash));
    item.emplace_back("bytes", f.bytes);
    item.emplace_back("modifiedAt", std::move(f.modified_at));
    files.emplace_back(std::move(item));
  }
  listing.files.clear();
  support::Json out = support::Json::object();
  out["files"] = std::move(files_json);
  out["skipped"] = listing.skipped;
  return out;
}

support::Json to_json(const VaultListing& listing) { return to_json(VaultListing(listing)); }

std::expected<VaultListing, std::string> run_vault_list(std::string_view root,
                                                        const std::vector<std::string>& excluded,
                                                        unsigned threads) {
  return run_vault_list(root, excluded, ListOptions{threads, &shared_listing_cache(), nullptr});
}

std::expected<VaultListing, std::string> run_vault_list(std::string_view root,
                                                        const std::vector<std::string>& excluded,
                                                        const ListOptions& options) {
  char* resolved = ::realpath(std::string(root).c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected("Cannot open that folder: " + support::last_os_error_text());
  std::string base(resolved);
  std::free(resolved);

  // A folder we cannot enumerate is an error, not a folder without notes:
  // an empty answer would tell the page that every note is gone.
  UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return std::unexpected("Cannot open that folder: " + support::last_os_error_text());
  int list_fd = ::dup(base_fd.get());
  if (list_fd < 0) return std::unexpected("Cannot open that folder: " + support::last_os_error_text());
  auto top = read_folder(list_fd);
  if (!top) return std::unexpected("Cannot open that folder: " + support::os_error_text(top.error()));

  std::shared_ptr<ListingCache::Folder> cache;
  ListingCache::Folder::Listing mark{};
  if (options.cache != nullptr) {
    cache = options.cache->folder(base);
    mark = cache->begin_listing();
  }
  ReadContext context{base_fd.get(), cache.get(), mark.mark, mark.started_ns};

  VaultListing listing;
  std::vector<std::optional<VaultFile>> records;
  {
    NotePool notes(context, options.threads);
    Walker walker(context, clean_exclusions(excluded), notes);
    records.resize(walker.walk(std::move(*top), listing.skipped));
    for (auto& [slot, record] : notes.finish()) records[slot] = std::move(record);
  }
  if (cache) cache->end_listing(context.listing);

  listing.files.reserve(records.size());
  for (auto& r : records) {
    if (r) {
      listing.files.push_back(std::move(*r));
    } else {
      ++listing.skipped;
    }
  }
  if (options.stats != nullptr) {
    options.stats->notes_read = context.notes_read.load();
    options.stats->bytes_read = context.bytes_read.load();
  }
  return listing;
}

}  // namespace quarn_desktop::vault
