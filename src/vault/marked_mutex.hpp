#pragma once
// A mutex that remembers an exception escaping while it was held.
//
// The watch registry updates a map and a slot under these locks. If an
// exception (say std::bad_alloc while inserting a key) leaves a holder half
// way, the guarded data can no longer be trusted, so the lock is marked for
// good: later holders acquire it as usual, see the mark, release it and give
// up ("watcher busy"). Plain contention never counts as a mark.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn_desktop::vault {

class MarkedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases early; a second call does nothing.
    void release() noexcept {
      if (owner_ == nullptr) return;
      // Unwinding from an exception that began after the lock was taken.
      if (std::uncaught_exceptions() > uncaught_) owner_->marked_.store(true);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class MarkedMutex;
    explicit Guard(MarkedMutex& owner) : owner_(&owner), uncaught_(std::uncaught_exceptions()) {}
    MarkedMutex* owner_;
    int uncaught_;
  };

  // Waits for the lock as long as it takes. None when the lock carries the
  // mark; the lock is then already released again.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (marked_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }

  bool marked() const { return marked_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> marked_{false};
};

}  // namespace quarn_desktop::vault
