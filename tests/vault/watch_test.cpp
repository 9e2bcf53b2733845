// Watching folders with real inotify: the tree watcher, the change signals and
// their forwarder, the watch registry and vault_watch/vault_unwatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "host/testing/fake_app.hpp"
#include "src/vault/change_forwarder.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/signal_channel.hpp"
#include "src/vault/tree_watcher.hpp"
#include "src/vault/vault_state.hpp"
#include "src/vault/vault_watch.hpp"
#include "src/vault/watch_registry.hpp"
#include "tests/hang_guard.hpp"
#include "tests/thread_count.hpp"
#include "tests/vault/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarn_desktop::vault;
using quarn_desktop::host::testing::FakeApp;
using quarn_desktop::testing::eventually;
using quarn_desktop::testing::kHang;
using quarn_desktop::testing::thread_count;
using quarn_desktop::testing::thread_count_after_join;
using quarn_desktop::vault::testing::TempFolder;

namespace {

fs::path fresh_dir(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto dir = fs::temp_directory_path() /
             ("quarn-watch-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects what a tree watcher reports, for tests that look at paths.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WatchReport> reports;

  WatchHandler handler() {
    return [this](const WatchReport& r) {
      std::lock_guard lock(mutex);
      reports.push_back(r);
      changed.notify_all();
    };
  }
  bool saw(const std::string& path) {
    for (auto& r : reports)
      for (auto& p : r.event.paths)
        if (p == path) return true;
    return false;
  }
  bool wait_for_path(const std::string& path, std::chrono::milliseconds limit = kHang) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return saw(path); });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    reports.clear();
  }
  // Clears once every change made so far has been reported: `marker`, a file
  // in a watched folder made before the watcher started, is removed, and the
  // watcher reports in the order the kernel queued. (A write is a create and
  // a modify; the second may come after the first was waited for.)
  void clear_after_removing(const fs::path& marker) {
    fs::remove(marker);
    EXPECT_TRUE(wait_for_path(marker.string()));
    clear();
  }
};

long read_number(const char* file) {
  std::ifstream in(file);
  long value = -1;
  if (in >> value) return value;
  return -1;
}

// The number of watches a user may hold: the smaller of the global limit and
// that of the user namespace, when readable.
long user_watch_limit() {
  long global = read_number("/proc/sys/fs/inotify/max_user_watches");
  long local = read_number("/proc/sys/user/max_inotify_watches");
  if (global < 0) return local;
  if (local < 0) return global;
  return std::min(global, local);
}

// More events than the kernel's queue holds (20,000 x 2 writes): two files
// written in turn, so that the kernel cannot merge neighbouring events.
void overflow_the_queue(const fs::path& dir) {
  std::FILE* a = std::fopen((dir / "a.md").c_str(), "w");
  std::FILE* b = std::fopen((dir / "b.md").c_str(), "w");
  for (int i = 0; i < 20000; ++i) {
    std::fputc('x', a);
    std::fflush(a);
    std::fputc('y', b);
    std::fflush(b);
  }
  std::fclose(a);
  std::fclose(b);
}

// `levels` folders named `name`, each inside the one before: "name/name/...".
std::string chain(std::size_t levels, const std::string& name) {
  std::string path = name;
  for (std::size_t i = 1; i < levels; ++i) path += "/" + name;
  return path;
}

// The folder of a descriptor the watcher passes to inotify_add_watch, as
// "/proc/self/fd/N", or the path itself when it is none.
std::string folder_of(const char* path) {
  std::error_code ec;
  auto real = fs::read_symlink(path, ec);
  return ec ? std::string(path) : real.string();
}

// How often `folder` is opened while `action` runs, read by an inotify
// instance of the test's own. Closes are watched too, so that the kernel
// cannot merge one open with the next.
int opens_of(const fs::path& folder, const std::function<void()>& action) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) return -1;
  action();
  int opens = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      if (ev->mask & IN_Q_OVERFLOW) opens = 1 << 20;  // far more than counted
      if (ev->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return opens;
}

// A tree watcher whose handler holds the watcher's thread in its first report
// until release(), so that the kernel's queue can overflow meanwhile. It
// counts the reports by sort and keeps them all.
struct HeldWatcher {
  std::mutex gate;
  std::unique_lock<std::mutex> hold{gate};
  std::atomic<int> reports{0};
  std::atomic<int> overflows{0};
  std::atomic<int> errors{0};
  std::atomic<bool> have_thread{false};
  pthread_t thread{};
  Collector collector;
  // Last: the handler uses the members above, so the watcher ends first.
  std::unique_ptr<TreeWatcher> watcher;

  ~HeldWatcher() {
    release();
    watcher.reset();
  }
  std::expected<void, std::string> start(const fs::path& root, AddWatchFn add_watch = nullptr) {
    auto created = TreeWatcher::create(
        [this, inner = collector.handler()](const WatchReport& r) {
          if (reports.load() == 0) {
            thread = ::pthread_self();
            have_thread = true;
            std::lock_guard wait(gate);
          }
          if (r.error) {
            ++errors;
          } else if (r.event.paths.empty()) {
            ++overflows;
          }
          inner(r);
          ++reports;
        },
        std::move(add_watch));
    if (!created) return std::unexpected(created.error());
    watcher = std::move(*created);
    return watcher->watch(root.string());
  }
  // Makes a report happen and waits until the handler holds on to it.
  void hold_in_handler(const fs::path& root) {
    write_text(root / "first.md", "x");
    while (!have_thread.load()) std::this_thread::sleep_for(1ms);
  }
  void release() {
    if (hold.owns_lock()) hold.unlock();
  }
  // Waits until `done` holds and then no report came for `quiet`, or until
  // kHang has gone by.
  template <typename Done>
  void settle(Done done, std::chrono::milliseconds quiet) {
    auto end = std::chrono::steady_clock::now() + kHang;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    int last = reports.load();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      if (reports.load() != last) {
        last = reports.load();
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return;
      }
    }
  }
  // The CPU time the watcher's thread has used so far, in seconds.
  double thread_cpu_seconds() {
    clockid_t clock;
    timespec ts{};
    if (!have_thread.load() || ::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
      return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

}  // namespace

// ---------------------------------------------------------------- tree watcher

class TreeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_dir("tree"); }
  void TearDown() override {
    watcher.reset();
    fs::remove_all(dir);
  }
  void start(AddWatchFn add_watch = nullptr) { start_at(dir, std::move(add_watch)); }
  void start_at(const fs::path& root, AddWatchFn add_watch = nullptr) {
    auto created = TreeWatcher::create(collector.handler(), std::move(add_watch));
    ASSERT_TRUE(created) << created.error();
    watcher = std::move(*created);
    auto watched = watcher->watch(root.string());
    ASSERT_TRUE(watched) << watched.error();
  }
  bool wait_for_watched(std::size_t folders) {
    return eventually([&] { return watcher->watched_folders() == folders; });
  }
  // Makes a file in `root` and waits for its report: every change made
  // before it has been handled by then, for events are read in order.
  void mark(const fs::path& root) {
    static std::atomic<int> marks{0};
    auto file = root / ("mark-" + std::to_string(marks++));
    write_text(file, "x");
    ASSERT_TRUE(collector.wait_for_path(file.string()));
  }
  fs::path dir;
  Collector collector;
  std::unique_ptr<TreeWatcher> watcher;
};

TEST_F(TreeWatcherTest, ReportsChangesAtAnyDepthAndInFoldersMadeLater) {
  fs::create_directories(dir / "a" / "b" / "c");
  start();
  EXPECT_EQ(watcher->watched_folders(), 4u);

  write_text(dir / "a" / "b" / "c" / "deep.md", "x");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/a/b/c/deep.md"));

  fs::create_directories(dir / "new" / "inner");
  EXPECT_TRUE(wait_for_watched(6));
  write_text(dir / "new" / "inner" / "later.md", "x");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/new/inner/later.md"));

  // Renames inside the tree keep the moved folder watched under its new name.
  fs::rename(dir / "new", dir / "renamed");
  mark(dir);
  write_text(dir / "renamed" / "inner" / "after.md", "x");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/renamed/inner/after.md"));
  EXPECT_EQ(watcher->watched_folders(), 6u);
}

TEST_F(TreeWatcherTest, FoldersMovedOutOrDeletedAreDroppedAndLinksNotFollowed) {
  auto outside = fresh_dir("outside");
  fs::create_directories(dir / "leaving" / "sub");
  fs::create_directories(dir / "doomed");
  fs::create_directories(outside / "target");
  fs::create_directory_symlink(outside / "target", dir / "link");
  start();
  EXPECT_EQ(watcher->watched_folders(), 4u);  // root, leaving, leaving/sub, doomed; not the link

  fs::rename(dir / "leaving", outside / "left");
  fs::remove(dir / "doomed");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/doomed"));
  EXPECT_TRUE(eventually([&] { return watcher->watched_folders() == 1u; })) << watcher->watched_folders();

  collector.clear();
  write_text(outside / "left" / "sub" / "x.md", "x");
  write_text(outside / "target" / "y.md", "y");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector.count(), 0u);
  fs::remove_all(outside);
}

// Changes inside the vault's own .quarn folder raise nothing, so its trash
// (which only ever grows) costs no watches: a large trash must not use up the
// system's limit that the notes' folders need.
TEST_F(TreeWatcherTest, FoldersPastThePathLimitAreWatched) {
  TempFolder vault;
  auto deep = vault.mkdir_past_path_limit();
  auto levels = static_cast<std::size_t>(std::count(deep.begin(), deep.end(), '/')) + 1;
  auto created = TreeWatcher::create(collector.handler());
  ASSERT_TRUE(created);
  watcher = std::move(*created);
  ASSERT_TRUE(watcher->watch(vault.str()));
  EXPECT_EQ(watcher->watched_folders(), levels + 1);

  vault.write_at(deep + "/n.md", "x");
  EXPECT_TRUE(collector.wait_for_path(vault.str() + "/" + deep + "/n.md"));
  // A folder made there later is watched as well.
  vault.mkdir_at(deep + "/later");
  EXPECT_TRUE(wait_for_watched(levels + 2));
  vault.write_at(deep + "/later/m.md", "x");
  EXPECT_TRUE(collector.wait_for_path(vault.str() + "/" + deep + "/later/m.md"));
  EXPECT_EQ(watcher->watched_folders(), levels + 2);
  std::lock_guard lock(collector.mutex);
  for (const auto& r : collector.reports) EXPECT_FALSE(r.error) << *r.error;
}

// A folder that cannot be watched is reported, naming it and the cause; the
// folders beside it are watched all the same.
TEST_F(TreeWatcherTest, AFolderThatCannotBeWatchedIsReported) {
  fs::create_directories(dir / "locked");
  fs::create_directories(dir / "open");
  AddWatchFn refuse_locked = [](int fd, const char* path, std::uint32_t mask) {
    std::error_code ec;
    auto real = fs::read_symlink(path, ec);  // a folder opened by the watcher: its descriptor's path
    if ((ec ? fs::path(path) : real).filename() == "locked") {
      errno = EACCES;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  start(refuse_locked);
  EXPECT_EQ(watcher->watched_folders(), 2u);  // the root and open
  write_text(dir / "open" / "x.md", "x");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/open/x.md"));
  std::lock_guard lock(collector.mutex);
  std::vector<std::string> errors;
  for (const auto& r : collector.reports) {
    if (r.error) errors.push_back(*r.error);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Cannot watch the folder locked: Permission denied (os error 13)"});
}

TEST_F(TreeWatcherTest, TheVaultsOwnFolderIsNotWatched) {
  for (int i = 0; i < 20; ++i) fs::create_directories(dir / ".quarn" / "trash" / ("e" + std::to_string(i)) / "sub");
  fs::create_directories(dir / "notes" / ".quarn" / "deep");
  start();
  EXPECT_EQ(watcher->watched_folders(), 2u);  // the root and notes

  // One made later is left out too; the folders beside it are still watched.
  fs::remove_all(dir / ".quarn");
  fs::create_directories(dir / ".quarn" / "trash" / "new");
  fs::create_directories(dir / "more");
  EXPECT_TRUE(wait_for_watched(3));
  write_text(dir / "more" / "m.md", "x");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/more/m.md"));
  EXPECT_EQ(watcher->watched_folders(), 3u);
}

TEST_F(TreeWatcherTest, ReadingAndListingReportNothing) {
  fs::create_directories(dir / "sub");
  write_text(dir / "a.md", "alpha");
  write_text(dir / "sub" / "b.md", "beta");
  start();
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      std::ifstream in(e.path());
      std::string all((std::istreambuf_iterator<char>(in)), {});
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector.count(), 0u);
}

TEST_F(TreeWatcherTest, WatchFailsForMissingRootAFileAndTheSystemLimit) {
  write_text(dir / "file.md", "x");
  fs::create_directories(dir / "tree" / "a" / "b");
  struct Case {
    std::string root;
    AddWatchFn add_watch;
    std::string error;
  };
  int calls = 0;
  // The third folder of the tree hits the limit, as a full watch table would.
  AddWatchFn full_after_two = [&calls](int fd, const char* path, std::uint32_t mask) {
    if (++calls > 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  std::vector<Case> cases = {
      {(dir / "missing").string(), nullptr, "No such file or directory (os error 2)"},
      {(dir / "file.md").string(), nullptr, "Not a directory (os error 20)"},
      {(dir / "tree").string(), full_after_two, watch_limit_text()},
  };
  for (auto& c : cases) {
    auto created = TreeWatcher::create(collector.handler(), c.add_watch);
    ASSERT_TRUE(created);
    auto watched = (*created)->watch(c.root);
    ASSERT_FALSE(watched) << c.root;
    EXPECT_EQ(watched.error(), c.error) << c.root;
  }
  EXPECT_NE(watch_limit_text().find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_EQ(watch_limit_text().find("No space left"), std::string::npos);
}

TEST_F(TreeWatcherTest, QueueOverflowBecomesOneReportWithoutPaths) {
  // Hold the watcher's thread in its handler while the kernel queue overflows.
  std::mutex gate;
  std::atomic<int> overflow_reports{0};
  std::atomic<int> reports{0};
  std::atomic<bool> saw_late{false};
  // The handler uses the locals above, so the watcher is a local too, ended
  // before them on every way out; the gate opens before it ends.
  std::unique_ptr<TreeWatcher> watcher;
  std::unique_lock hold(gate);
  fs::create_directory(dir / "sub");
  auto created = TreeWatcher::create([&](const WatchReport& r) {
    if (reports++ == 0) std::lock_guard wait(gate);
    if (!r.error && r.event.paths.empty()) ++overflow_reports;
    for (auto& p : r.event.paths)
      if (p == (dir / "late" / "x.md").string()) saw_late = true;
  });
  ASSERT_TRUE(created);
  watcher = std::move(*created);
  ASSERT_TRUE(watcher->watch(dir.string()));
  write_text(dir / "first.md", "x");
  while (reports.load() == 0) std::this_thread::sleep_for(1ms);
  overflow_the_queue(dir);
  // Made once the queue is full: its creation is lost with the overflow.
  fs::create_directory(dir / "late");
  hold.unlock();
  eventually([&] { return overflow_reports.load() > 0; });
  EXPECT_EQ(overflow_reports.load(), 1);
  // The watches were made afresh, the unseen folder included.
  EXPECT_TRUE(eventually([&] { return watcher->watched_folders() == 3u; })) << watcher->watched_folders();
  write_text(dir / "late" / "x.md", "x");
  EXPECT_TRUE(eventually([&] { return saw_late.load(); }));
}

// A tree of more folders than the kernel's queue holds events. Removing every
// watch after an overflow and adding it again queued an IN_IGNORED per folder,
// which overflowed the queue again, for ever: a core busy, a report a second,
// most folders unwatched between scans. One overflow is one scan and one
// report now, then quiet, with every folder watched.
TEST_F(TreeWatcherTest, OverflowInATreeOfMoreFoldersThanTheQueueHoldsIsOneScanThenQuiet) {
  const long queue = read_number("/proc/sys/fs/inotify/max_queued_events");
  if (queue <= 0) GTEST_SKIP() << "/proc/sys/fs/inotify/max_queued_events cannot be read";
  if (queue > 100000) GTEST_SKIP() << "a queue of " << queue << " events asks for too many folders for a unit test";
  const long folders = queue + queue / 10;
  const long limit = user_watch_limit();
  // A margin for the watches other programs of this user hold.
  if (limit >= 0 && limit < folders + 1 + 2000) {
    GTEST_SKIP() << "the system's limit of " << limit << " watched folders (fs.inotify.max_user_watches) cannot hold "
                 << folders + 1;
  }
  // Two levels: folders t<i>, each with 99 of its own, t<i>/s<j>.
  fs::path last;
  for (long made = 0, top = 0; made < folders; ++top) {
    auto parent = dir / ("t" + std::to_string(top));
    fs::create_directory(parent);
    last = parent;
    ++made;
    for (int sub = 0; sub < 99 && made < folders; ++sub, ++made) {
      last = parent / ("s" + std::to_string(sub));
      fs::create_directory(last);
    }
  }
  {
    HeldWatcher held;
    auto watched = held.start(dir);
    if (!watched && watched.error() == watch_limit_text()) {
      GTEST_SKIP() << "too few watches left for this user: " << watched.error();
    }
    ASSERT_TRUE(watched) << watched.error();
    const std::size_t all = static_cast<std::size_t>(folders) + 1;
    ASSERT_EQ(held.watcher->watched_folders(), all);

    held.hold_in_handler(dir);
    // More new files than the queue holds, made while the handler holds.
    for (long i = 0; i < folders; ++i) {
      std::FILE* f = std::fopen((dir / ("f" + std::to_string(i))).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
    held.release();
    held.settle([&] { return held.overflows.load() > 0 && held.watcher->watched_folders() == all; }, 500ms);
    EXPECT_GE(held.overflows.load(), 1);
    EXPECT_LE(held.overflows.load(), 2);
    EXPECT_EQ(held.errors.load(), 0);
    EXPECT_EQ(held.watcher->watched_folders(), all);

    // Idle afterwards: no report, and the watcher's thread uses no CPU time.
    int reports = held.reports.load();
    int overflows = held.overflows.load();
    double cpu = held.thread_cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(held.reports.load(), reports);
    EXPECT_EQ(held.overflows.load(), overflows);
    double used = held.thread_cpu_seconds() - cpu;
    EXPECT_LT(used, 0.05) << "the watcher's thread used " << used << " s of CPU time in a second without changes";

    // Watched indeed: a change in the last folder made and in the first.
    write_text(last / "x.md", "x");
    write_text(dir / "t0" / "s0" / "y.md", "y");
    EXPECT_TRUE(held.collector.wait_for_path((last / "x.md").string()));
    EXPECT_TRUE(held.collector.wait_for_path((dir / "t0" / "s0" / "y.md").string()));
    std::printf("[ overflow ] %ld folders, queue of %ld: %d overflow report(s), %zu watched, %.3f s CPU when idle\n",
                folders, queue, overflows, held.watcher->watched_folders(), used);
  }
}

// Folders moved, deleted or made while the queue overflowed: after the scan
// each watch carries the folder's path of now, the folders gone are dropped,
// and the root's own move is still reported.
TEST_F(TreeWatcherTest, OverflowMatchesTheWatchesWithTheTreeAsItIsNow) {
  auto outside = fresh_dir("outside");
  fs::create_directories(dir / "keep" / "deep");
  fs::create_directories(dir / "moving" / "inner");
  fs::create_directories(dir / "leaving" / "sub");
  fs::create_directories(dir / "doomed");
  write_text(dir / "keep" / "marker.md", "");
  HeldWatcher held;
  ASSERT_TRUE(held.start(dir));
  ASSERT_EQ(held.watcher->watched_folders(), 8u);
  held.hold_in_handler(dir);
  overflow_the_queue(dir);
  // The queue is full: none of these is seen.
  fs::rename(dir / "moving", dir / "moved");
  fs::rename(dir / "leaving", outside / "left");
  fs::remove(dir / "doomed");
  fs::create_directories(dir / "late" / "new");
  held.release();
  // The root, keep, keep/deep, moved, moved/inner, late and late/new.
  held.settle([&] { return held.overflows.load() > 0 && held.watcher->watched_folders() == 7u; }, 300ms);
  EXPECT_EQ(held.overflows.load(), 1);
  EXPECT_EQ(held.errors.load(), 0);
  EXPECT_EQ(held.watcher->watched_folders(), 7u);

  write_text(dir / "moved" / "inner" / "x.md", "x");
  EXPECT_TRUE(held.collector.wait_for_path(dir.string() + "/moved/inner/x.md"));
  write_text(dir / "late" / "new" / "y.md", "y");
  EXPECT_TRUE(held.collector.wait_for_path(dir.string() + "/late/new/y.md"));
  held.collector.clear_after_removing(dir / "keep" / "marker.md");
  write_text(outside / "left" / "sub" / "z.md", "z");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(held.collector.count(), 0u);

  // The root keeps its own watch: its move is reported.
  auto away = dir.string() + "-away";
  fs::rename(dir, away);
  EXPECT_TRUE(held.collector.wait_for_path(dir.string()));
  {
    std::lock_guard lock(held.collector.mutex);
    auto root_report = std::find_if(held.collector.reports.begin(), held.collector.reports.end(),
                                    [&](const WatchReport& r) { return r.event.paths == std::vector{dir.string()}; });
    ASSERT_NE(root_report, held.collector.reports.end());
    EXPECT_EQ(root_report->event.kind, ChangeKind::Rename);
  }
  held.watcher.reset();
  fs::rename(away, dir);
  EXPECT_EQ(held.overflows.load(), 1);
  fs::remove_all(outside);
}

// A full watch table during the scan after an overflow: the error is
// reported once, the folders watched before stay watched, and no loop.
TEST_F(TreeWatcherTest, FullWatchTableDuringTheScanAfterAnOverflowIsReportedOnce) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::atomic<bool> table_full{false};
  // Once the table is "full", a folder watched already still answers with its
  // descriptor, as the kernel does, and a new one fails with ENOSPC.
  AddWatchFn add_watch = [&table_full](int fd, const char* path, std::uint32_t mask) {
    if (!table_full.load()) return ::inotify_add_watch(fd, path, mask);
    int wd = ::inotify_add_watch(fd, path, mask | IN_MASK_CREATE);
    if (wd >= 0) {
      ::inotify_rm_watch(fd, wd);
      errno = ENOSPC;
      return -1;
    }
    if (errno != EEXIST) return -1;
    return ::inotify_add_watch(fd, path, mask);
  };
  HeldWatcher held;
  ASSERT_TRUE(held.start(dir, add_watch));
  ASSERT_EQ(held.watcher->watched_folders(), 3u);
  held.hold_in_handler(dir);
  overflow_the_queue(dir);
  fs::create_directory(dir / "late");  // unseen: the scan finds it and fails to watch it
  table_full = true;
  held.release();
  held.settle([&] { return held.overflows.load() > 0; }, 500ms);
  EXPECT_EQ(held.overflows.load(), 1);
  EXPECT_EQ(held.errors.load(), 1);
  {
    std::lock_guard lock(held.collector.mutex);
    auto error = std::find_if(held.collector.reports.begin(), held.collector.reports.end(),
                              [](const WatchReport& r) { return r.error.has_value(); });
    ASSERT_NE(error, held.collector.reports.end());
    EXPECT_EQ(*error->error, watch_limit_text());
  }
  EXPECT_EQ(held.watcher->watched_folders(), 3u);
  int reports = held.reports.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(held.reports.load(), reports);
  write_text(dir / "b" / "x.md", "x");
  EXPECT_TRUE(held.collector.wait_for_path(dir.string() + "/b/x.md"));
}

// A folder moved out takes the folders below it along, and none of those
// whose names sort beside it ("a b", "a-b", "a.b" sort between "a" and
// "a/"; "a0", "ab" and "aé" after it).
TEST_F(TreeWatcherTest, FolderMovedOutTakesItsSubtreeAndNoNeighbourAlong) {
  auto outside = fresh_dir("outside");
  const std::vector<std::string> neighbours = {"a b", "a-b", "a.b", "a0", "ab", "a\xc3\xa9", "a-b/a", "b"};
  fs::create_directories(dir / "a" / "x" / "y");
  fs::create_directories(dir / "a" / "a");
  for (auto& n : neighbours) fs::create_directories(dir / n);
  write_text(dir / "marker.md", "");
  start();
  ASSERT_EQ(watcher->watched_folders(), 1u + 4u + neighbours.size());

  fs::rename(dir / "a", outside / "a");
  EXPECT_TRUE(eventually([&] { return watcher->watched_folders() == 1u + neighbours.size(); }))
      << watcher->watched_folders();
  for (auto& n : neighbours) {
    write_text(dir / n / "n.md", "n");
    EXPECT_TRUE(collector.wait_for_path(dir.string() + "/" + n + "/n.md")) << n;
  }
  collector.clear_after_removing(dir / "marker.md");
  write_text(outside / "a" / "x" / "y" / "gone.md", "x");
  write_text(outside / "a" / "a" / "gone.md", "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector.count(), 0u);

  // Moved back in, it is watched again; then a neighbour's own subtree goes.
  fs::rename(outside / "a", dir / "a");
  EXPECT_TRUE(eventually([&] { return watcher->watched_folders() == 1u + 4u + neighbours.size(); }))
      << watcher->watched_folders();
  fs::rename(dir / "a-b", outside / "a-b");
  EXPECT_TRUE(eventually([&] { return watcher->watched_folders() == 4u + neighbours.size() - 1u; }))
      << watcher->watched_folders();
  write_text(dir / "a" / "x" / "y" / "back.md", "x");
  EXPECT_TRUE(collector.wait_for_path(dir.string() + "/a/x/y/back.md"));
  fs::remove_all(outside);
}

// Entries made in a folder before its watch existed are covered by one
// report naming the folder, made after its scan; reporting each with its
// whole path cost the square of a moved-in chain's depth in bytes. Nothing
// found in a ".quarn" folder gives a report the handler would signal for.
TEST_F(TreeWatcherTest, AFolderMovedInIsReportedOnceForAllThatItHolds) {
  TempFolder vault;
  TempFolder outside;
  const std::string deep = chain(200, std::string(20, 'd'));
  struct Case {
    std::string name;
    std::vector<std::string> files;  // made below the folder before it moves in
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"notes", {"a.md", deep + "/bottom.md"}, {"rename", "create"}},
      {"own", {".quarn/trash/e/x.md", ".quarn/owner.json"}, {"rename"}},
      {"empty", {}, {"rename"}},
  };
  start_at(vault.path());
  for (const auto& c : cases) {
    outside.mkdir_at(c.name);
    for (const auto& f : c.files) {
      if (auto slash = f.rfind('/'); slash != std::string::npos) outside.mkdir_at(c.name + "/" + f.substr(0, slash));
      outside.write_at(c.name + "/" + f, "x");
    }
    mark(vault.path());
    collector.clear();
    fs::rename(outside / c.name, vault / c.name);
    mark(vault.path());
    // Each report as its kind, and its path's length where it is not the folder's.
    std::vector<std::string> seen;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(collector.mutex);
      for (const auto& r : collector.reports) {
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_EQ(r.event.paths.size(), 1u);
        const auto& path = r.event.paths[0];
        if (path.find("/mark-") != std::string::npos) continue;
        bytes += path.size();
        std::string kind = r.event.kind == ChangeKind::Rename   ? "rename"
                           : r.event.kind == ChangeKind::Create ? "create"
                                                                : "other";
        if (seen.size() < 4) seen.push_back(path == (vault / c.name).string() ? kind : kind + " of another path");
      }
    }
    EXPECT_EQ(seen, c.expected) << c.name;
    EXPECT_LE(bytes, 2 * (vault / c.name).string().size()) << c.name << ": bytes of the paths reported";
  }
  // Watched all the way down: a change at the bottom gives its whole path.
  vault.write_at("notes/" + deep + "/later.md", "x");
  EXPECT_TRUE(collector.wait_for_path(vault.str() + "/notes/" + deep + "/later.md"));
}

// Each folder is opened from the one above it while that one is scanned: the
// first folder of a chain is opened once per scan, however deep the chain.
// Opened by its path from the root instead (one name at a time, as where the
// kernel has no openat2), it was opened again for every folder below it.
TEST_F(TreeWatcherTest, EveryScanOpensAFolderOfADeepChainOnce) {
  struct FallbackOff {
    ~FallbackOff() { use_open_beneath_fallback_for_testing(false); }
  } fallback_off;
  use_open_beneath_fallback_for_testing(true);
  const std::size_t depth = 300;
  TempFolder vault;
  TempFolder outside;
  vault.mkdir_at(chain(depth, "c"));
  outside.mkdir_at("moved/" + chain(depth, "c"));
  HeldWatcher held;

  std::expected<void, std::string> watched;
  int started = opens_of(vault / "c", [&] { watched = held.start(vault.path()); });
  ASSERT_TRUE(watched) << watched.error();
  EXPECT_EQ(held.watcher->watched_folders(), depth + 1);
  EXPECT_GE(started, 1);
  EXPECT_LE(started, 2) << "when the watch starts";

  held.hold_in_handler(vault.path());
  int rescanned = opens_of(vault / "c", [&] {
    overflow_the_queue(vault.path());
    held.release();
    held.settle([&] { return held.overflows.load() > 0; }, 300ms);
  });
  EXPECT_EQ(held.overflows.load(), 1);
  EXPECT_EQ(held.watcher->watched_folders(), depth + 1);
  EXPECT_LE(rescanned, 2) << "in the scan after an overflow";

  int moved_in = opens_of(outside / "moved", [&] {
    fs::rename(outside / "moved", vault / "moved");
    held.settle([&] { return held.watcher->watched_folders() == 2 * depth + 2; }, 300ms);
  });
  EXPECT_EQ(held.watcher->watched_folders(), 2 * depth + 2);
  EXPECT_LE(moved_in, 2) << "when it moves in";
  EXPECT_EQ(held.errors.load(), 0);
}

// A chain past the limit on a path, with two branches deeper than the
// folders a scan keeps open: every folder is watched with a few descriptors
// open at a time, a change at the bottom of either branch is reported, and
// a branch moved out is dropped whole.
TEST_F(TreeWatcherTest, ADeepTreeIsWatchedWithFewDescriptorsOpenAndABranchMovedOutIsDropped) {
  const std::size_t depth = 300;
  const std::string name(20, 'n');
  TempFolder vault;
  TempFolder outside;
  const std::string left = "top/left/" + chain(depth, name);
  const std::string right = "top/right/" + chain(depth, name);
  vault.mkdir_at(left);
  vault.mkdir_at(right);
  ASSERT_GT(vault.str().size() + left.size(), 4096u);
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  std::atomic<int> highest{0};
  start_at(vault.path(), [&](int fd, const char* path, std::uint32_t mask) {
    std::string_view text(path);
    if (text.starts_with("/proc/self/fd/")) highest = std::max(highest.load(), std::atoi(path + 14));
    return ::inotify_add_watch(fd, path, mask);
  });
  const std::size_t all = 1 + 1 + 2 * (1 + depth);
  EXPECT_EQ(watcher->watched_folders(), all);
  EXPECT_LT(highest.load() - lowest_free, 40) << "descriptors open at once";

  for (const auto& branch : {left, right}) {
    vault.write_at(branch + "/bottom.md", "x");
    EXPECT_TRUE(collector.wait_for_path(vault.str() + "/" + branch + "/bottom.md"));
  }
  fs::rename(vault / "top" / "left", outside / "left");
  EXPECT_TRUE(wait_for_watched(all - 1 - depth));
  outside.write_at("left/" + chain(depth, name) + "/gone.md", "x");
  mark(vault.path());
  std::lock_guard lock(collector.mutex);
  for (const auto& r : collector.reports) {
    for (const auto& p : r.event.paths) EXPECT_FALSE(p.ends_with("/gone.md")) << p;
  }
}

// After an overflow on a deep chain, a folder half way down renamed unseen
// keeps the watches below it, under their paths of now, and a folder made
// unseen at the bottom is watched.
TEST_F(TreeWatcherTest, OverflowOnADeepChainMatchesItsWatchesWithTheTreeOfNow) {
  const std::size_t depth = 300;
  const std::string name(20, 'n');
  TempFolder vault;
  const std::string upper = chain(depth / 2, name);
  const std::string lower = chain(depth - depth / 2, name);
  vault.mkdir_at(upper + "/" + lower);
  HeldWatcher held;
  ASSERT_TRUE(held.start(vault.path()));
  ASSERT_EQ(held.watcher->watched_folders(), depth + 1);
  held.hold_in_handler(vault.path());
  overflow_the_queue(vault.path());
  const std::string renamed = upper.substr(0, upper.rfind('/')) + "/renamed";
  fs::rename(vault / upper, vault / renamed);  // short enough for a plain path
  vault.mkdir_at(renamed + "/" + lower + "/late");
  held.release();
  held.settle([&] { return held.overflows.load() > 0 && held.watcher->watched_folders() == depth + 2; }, 300ms);
  EXPECT_EQ(held.overflows.load(), 1);
  EXPECT_EQ(held.errors.load(), 0);
  EXPECT_EQ(held.watcher->watched_folders(), depth + 2);
  vault.write_at(renamed + "/" + lower + "/late/x.md", "x");
  EXPECT_TRUE(held.collector.wait_for_path(vault.str() + "/" + renamed + "/" + lower + "/late/x.md"));
}

// A scan that comes back up a deep chain by ".." takes the folder it reaches
// only when it is the one it left on the way down, and enters no link: what
// is moved or swapped while it runs never leads it outside the root. The
// folders outside have the names it still has to scan.
TEST_F(TreeWatcherTest, AScanIsNotLedOutsideTheRootByFoldersMovedOrSwappedWhileItRuns) {
  const std::size_t depth = 100;
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "the branch still to scan swapped for a link" : "the branch being scanned moved out");
    TempFolder vault;
    TempFolder outside;
    for (const char* branch : {"a", "b"}) {
      vault.mkdir_at(std::string("p/") + branch + "/" + chain(depth, "c") + "/end");
      outside.mkdir_at(std::string(branch) + "/trap");
    }
    std::vector<std::string> strays;
    bool done = false;
    start_at(vault.path(), [&](int fd, const char* path, std::uint32_t mask) {
      auto folder = folder_of(path);
      if (folder.starts_with(outside.str() + "/") && !folder.starts_with(outside.str() + "/moved"))
        strays.push_back(folder);
      if (!done && folder.ends_with("/end")) {
        // The bottom of the branch scanned first: the other one is still to come.
        done = true;
        std::string first = folder.substr(vault.str().size() + 3, 1);
        std::string other = first == "a" ? "b" : "a";
        if (swap) {
          fs::rename(vault / "p" / other, outside / "moved");
          fs::create_directory_symlink(outside / other, vault / "p" / other);
        } else {
          fs::rename(vault / "p" / first, outside / "moved");
        }
      }
      return ::inotify_add_watch(fd, path, mask);
    });
    ASSERT_TRUE(done);
    mark(vault.path());
    EXPECT_EQ(strays, std::vector<std::string>{});
    // The root, p and one branch.
    EXPECT_TRUE(wait_for_watched(1 + 1 + 1 + depth + 1));
    watcher.reset();
  }
}

// ---------------------------------------------------------------- signals

// Only the names below the watched folder count: a vault kept inside a
// ".quarn" folder (another vault's, or one in the home folder) is heard.
TEST(ChangeSignalTest, HandlerSignalsOncePerEventOutsideQuarnFolders) {
  struct Case {
    std::string root;
    std::vector<std::string> paths;
    bool error;
    bool signal;
  };
  std::vector<Case> cases = {
      {"/v", {"/v/notes/a.md"}, false, true},
      {"/v", {"/v"}, false, true},  // the folder itself
      {"/v", {"/v/.quarn/owner.json"}, false, false},
      {"/v", {"/v/.quarn"}, false, false},
      {"/v", {"/v/.quarn/trash/2024-05-06T07-08-09-012Z/a.md"}, false, false},
      {"/v", {"/v/sub/.quarn"}, false, false},  // a file named .quarn
      {"/v", {"/v/sub/.quarn/deep/x.md"}, false, false},
      {"/v", {"/v/.Quarn/a.md"}, false, true},
      {"/v", {"/v/.quarn2/a.md"}, false, true},
      {"/v", {"/v/notes.quarn"}, false, true},
      {"/v", {"/v/a.md", "/v/.quarn/x"}, false, false},
      {"/v", {}, false, true},  // a lost-events report without paths
      {"/v", {"/v/a.md"}, true, false},
      // A vault below a .quarn folder.
      {"/home/u/.quarn/notes", {"/home/u/.quarn/notes/a.md"}, false, true},
      {"/home/u/.quarn/notes", {"/home/u/.quarn/notes"}, false, true},
      {"/home/u/.quarn/notes", {"/home/u/.quarn/notes/.quarn/owner.json"}, false, false},
      {"/w/.quarn", {"/w/.quarn/a.md"}, false, true},  // the watched folder is named .quarn
      {"/w/.quarn", {"/w/.quarn/.quarn/a.md"}, false, false},
      {"/v/", {"/v//a.md"}, false, true},  // a root text with a trailing "/"
      {"/v/", {"/v//.quarn/x"}, false, false},
      {".quarn/v", {".quarn/v/a.md"}, false, true},  // a relative root
      // A path that does not begin with the root is looked at whole.
      {"/v", {"/v2/.quarn/x"}, false, false},
      {"/v", {"/other/a.md"}, false, true},
  };
  for (auto& c : cases) {
    auto [tx, rx] = make_signal_channel();
    auto handler = on_vault_fs_event(std::move(tx), c.root);
    WatchReport report;
    report.event.paths = c.paths;
    if (c.error) report.error = "boom";
    handler(report);
    handler = nullptr;  // closes the channel
    auto first = rx.wait_for(0ms);
    EXPECT_EQ(first == SignalReceiver::Outcome::Signal, c.signal)
        << c.root << ": " << (c.paths.empty() ? "" : c.paths[0]);
    if (c.signal) {
      EXPECT_EQ(rx.wait_for(0ms), SignalReceiver::Outcome::Closed);
    }
  }
}

TEST(ChangeSignalTest, ChannelDeliversQueuedSignalsBeforeReportingClosed) {
  auto [tx, rx] = make_signal_channel();
  EXPECT_EQ(rx.wait_for(10ms), SignalReceiver::Outcome::Timeout);
  EXPECT_TRUE(tx.send());
  EXPECT_TRUE(tx.send());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.wait(), SignalReceiver::Outcome::Signal);
  EXPECT_EQ(rx.wait(), SignalReceiver::Outcome::Signal);
  EXPECT_EQ(rx.wait(), SignalReceiver::Outcome::Closed);

  auto [tx2, rx2] = make_signal_channel();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send());
}

class ForwarderTest : public ::testing::Test {
 protected:
  std::size_t changed_count() {
    std::size_t n = 0;
    for (auto& e : app.log())
      if (e == "emit:vault:changed") ++n;
    return n;
  }
  FakeApp app;
};

TEST_F(ForwarderTest, BurstGivesOneEventAfterTheQuietPeriod) {
  auto [tx, rx] = make_signal_channel();
  // Signals sent before the forwarder runs are not lost.
  auto last = std::chrono::steady_clock::now();
  tx.send();
  ChangeForwarder forwarder(std::move(rx), app, "C:\\Notes");
  // A signal every 100 ms is one burst, unless this thread was held up for a
  // quiet period between two of them.
  bool one_burst = true;
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto sending = std::chrono::steady_clock::now();
    tx.send();
    one_burst &= std::chrono::steady_clock::now() - last < kQuietPeriod;
    last = sending;
  }
  ASSERT_TRUE(app.wait_for_emits("vault:changed", 1, kHang));
  auto waited = std::chrono::steady_clock::now() - last;
  std::this_thread::sleep_for(600ms);
  auto emitted = app.emitted();
  if (one_burst) {
    EXPECT_GE(waited, kQuietPeriod);
    EXPECT_EQ(emitted.size(), 1u);
  }
  EXPECT_EQ(emitted[0].second, "C:\\Notes");
  EXPECT_EQ(emitted[0].second.dump(), "\"C:\\\\Notes\"");

  // A later burst is an event of its own.
  tx.send();
  EXPECT_TRUE(app.wait_for_emits("vault:changed", emitted.size() + 1, kHang));
  { auto gone = std::move(tx); }
}

TEST_F(ForwarderTest, ClosingDuringTheQuietPeriodDropsTheBurst) {
  auto [tx, rx] = make_signal_channel();
  ChangeForwarder forwarder(std::move(rx), app, "/notes");
  const auto sent = std::chrono::steady_clock::now();
  tx.send();
  std::this_thread::sleep_for(100ms);
  { auto gone = std::move(tx); }
  // Unless this thread was held up past the quiet period before closing.
  const bool closed_in_time = std::chrono::steady_clock::now() - sent < kQuietPeriod;
  std::this_thread::sleep_for(600ms);
  if (closed_in_time) {
    EXPECT_EQ(changed_count(), 0u);
  }
}

TEST_F(ForwarderTest, FailedEmitDoesNotStopForwarding) {
  app.emit_error = "no windows";
  auto [tx, rx] = make_signal_channel();
  ChangeForwarder forwarder(std::move(rx), app, "/notes", 50ms);
  tx.send();
  EXPECT_TRUE(eventually([&] { return changed_count() >= 1; }));
  tx.send();
  EXPECT_TRUE(eventually([&] { return changed_count() >= 2; }));
  EXPECT_EQ(changed_count(), 2u);
  { auto gone = std::move(tx); }
}

// ---------------------------------------------------------------- vault_watch

class VaultWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("vault");
    root = dir.string();
  }
  void TearDown() override {
    stop_all_vault_watches(state);
    fs::remove_all(dir);
  }
  std::size_t changed(const std::string& payload) {
    std::size_t n = 0;
    for (auto& [name, value] : app.emitted())
      if (name == "vault:changed" && value == payload) ++n;
    return n;
  }
  std::size_t changed_total() {
    std::size_t n = 0;
    for (auto& [name, value] : app.emitted())
      if (name == "vault:changed") ++n;
    return n;
  }
  // Waits for the next event and then for the quiet that must follow it.
  bool next_event(std::size_t total) { return app.wait_for_emits("vault:changed", total, kHang); }
  void settle() { std::this_thread::sleep_for(700ms); }
  std::size_t entries() { return (*state.watchers.lock())->size(); }

  FakeApp app;
  VaultState state;  // after app: destroyed first, its watches stop while app lives
  fs::path dir;
  std::string root;
};

TEST_F(VaultWatchTest, WriteRenameAndNewSubfolderEachGiveOneEvent) {
  ASSERT_TRUE(run_vault_watch(app, state, root));
  write_text(dir / "a.md", "one");
  ASSERT_TRUE(next_event(1));
  settle();
  EXPECT_EQ(changed_total(), 1u);
  EXPECT_EQ(app.emitted()[0].second, root);

  fs::rename(dir / "a.md", dir / "b.md");
  ASSERT_TRUE(next_event(2));
  settle();
  EXPECT_EQ(changed_total(), 2u);

  fs::create_directory(dir / "sub");
  write_text(dir / "sub" / "c.md", "c");
  ASSERT_TRUE(next_event(3));
  settle();
  EXPECT_EQ(changed_total(), 3u);

  write_text(dir / "sub" / "c.md", "changed later, inside the new folder");
  ASSERT_TRUE(next_event(4));
}

// A vault inside a ".quarn" folder (one in the home folder, or another
// vault's) hears its changes; its own .quarn stays silent.
TEST_F(VaultWatchTest, AVaultBelowAQuarnFolderHearsItsChanges) {
  const auto vault = dir / ".quarn" / "notes";
  fs::create_directories(vault);
  const std::string inner = vault.string();
  ASSERT_TRUE(run_vault_watch(app, state, inner));
  write_text(vault / "a.md", "one");
  ASSERT_TRUE(next_event(1));
  settle();
  fs::rename(vault / "a.md", vault / "b.md");
  ASSERT_TRUE(next_event(2));
  settle();
  fs::create_directory(vault / "sub");
  ASSERT_TRUE(next_event(3));
  settle();
  EXPECT_EQ(changed(inner), 3u);

  fs::create_directories(vault / ".quarn" / "trash" / "entry");
  write_text(vault / ".quarn" / "owner.json", "{}");
  settle();
  EXPECT_EQ(changed_total(), 3u);
}

TEST_F(VaultWatchTest, BurstIsOneEventAndListingOrQuarnChangesNone) {
  write_text(dir / "keep.md", "k");
  ASSERT_TRUE(run_vault_watch(app, state, root));
  for (int i = 0; i < 50; ++i) write_text(dir / ("n" + std::to_string(i) + ".md"), "x");
  ASSERT_TRUE(next_event(1));
  settle();
  EXPECT_EQ(changed_total(), 1u);

  // Reading and listing, and the vault's own files, raise nothing.
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string all((std::istreambuf_iterator<char>(in)), {});
  }
  fs::create_directories(dir / ".quarn" / "trash" / "entry");
  write_text(dir / ".quarn" / "owner.json", "{}");
  write_text(dir / ".quarn" / "trash" / "entry" / "manifest.json", "{}");
  settle();
  EXPECT_EQ(changed_total(), 1u);
}

TEST_F(VaultWatchTest, NothingIsEmittedAfterUnwatchAndItsThreadsAreGone) {
  auto before = thread_count();
  ASSERT_TRUE(run_vault_watch(app, state, root));
  EXPECT_EQ(thread_count(), before + 2);  // the watcher's reader and the forwarder
  ASSERT_TRUE(run_vault_watch(app, state, root));  // replaces: the old threads are gone
  EXPECT_EQ(thread_count_after_join(before + 2), before + 2);
  const auto written = std::chrono::steady_clock::now();
  write_text(dir / "a.md", "pending");    // a burst still in its quiet period...
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(run_vault_unwatch(state, root));  // ...is dropped
  // Unless this thread was held up past the quiet period before unwatching.
  const bool unwatched_in_time = std::chrono::steady_clock::now() - written < kQuietPeriod;
  EXPECT_EQ(thread_count_after_join(before), before);
  EXPECT_TRUE(entries() == 0u);
  const auto emitted = changed_total();
  write_text(dir / "b.md", "after");
  settle();
  EXPECT_EQ(changed_total(), emitted);
  if (unwatched_in_time) {
    EXPECT_EQ(emitted, 0u);
  }

  // Unwatching what is not watched, or again, is no error.
  EXPECT_TRUE(run_vault_unwatch(state, root));
  EXPECT_TRUE(run_vault_unwatch(state, "/never/watched"));
}

TEST_F(VaultWatchTest, QuittingStopsEveryWatchAndItsThreads) {
  auto other = fresh_dir("quit");
  auto before = thread_count();
  ASSERT_TRUE(run_vault_watch(app, state, root));
  ASSERT_TRUE(run_vault_watch(app, state, other.string()));
  EXPECT_EQ(thread_count(), before + 4);
  const auto written = std::chrono::steady_clock::now();
  write_text(dir / "a.md", "pending");
  write_text(other / "b.md", "pending");
  std::this_thread::sleep_for(50ms);
  stop_all_vault_watches(state);
  // Unless this thread was held up past the quiet period before quitting.
  const bool stopped_in_time = std::chrono::steady_clock::now() - written < kQuietPeriod;
  EXPECT_EQ(thread_count_after_join(before), before);
  EXPECT_EQ(entries(), 0u);
  const auto emitted = changed_total();
  settle();
  EXPECT_EQ(changed_total(), emitted);
  if (stopped_in_time) {
    EXPECT_EQ(emitted, 0u);
  }
  fs::remove_all(other);
}

TEST_F(VaultWatchTest, AChangePastThePathLimitReachesThePage) {
  TempFolder vault;
  auto deep = vault.mkdir_past_path_limit();
  ASSERT_TRUE(run_vault_watch(app, state, vault.str()));
  vault.write_at(deep + "/n.md", "x");
  ASSERT_TRUE(next_event(1));
  EXPECT_EQ(changed(vault.str()), 1u);
  stop_all_vault_watches(state);  // before the folder goes
}

TEST_F(VaultWatchTest, FolderTextsAreIndependentKeys) {
  auto other = fresh_dir("other");
  ASSERT_TRUE(run_vault_watch(app, state, root));
  ASSERT_TRUE(run_vault_watch(app, state, root + "/"));       // the same folder, another text
  ASSERT_TRUE(run_vault_watch(app, state, other.string()));  // a second folder
  ASSERT_TRUE(run_vault_watch(app, state, root));             // the same text again: replaced
  EXPECT_EQ(entries(), 3u);

  write_text(dir / "a.md", "x");
  write_text(other / "b.md", "y");
  ASSERT_TRUE(next_event(3));
  settle();
  EXPECT_EQ(changed(root), 1u);
  EXPECT_EQ(changed(root + "/"), 1u);
  EXPECT_EQ(changed(other.string()), 1u);

  // Unwatching another spelling leaves the watch running.
  ASSERT_TRUE(run_vault_unwatch(state, root + "/."));
  EXPECT_EQ(entries(), 3u);
  stop_all_vault_watches(state);
  fs::remove_all(other);
}

TEST_F(VaultWatchTest, FailedWatchLeavesTheTextUnwatched) {
  auto sub = dir / "sub";
  fs::create_directory(sub);
  ASSERT_TRUE(run_vault_watch(app, state, sub.string()));
  fs::remove(sub);
  auto r = run_vault_watch(app, state, sub.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot watch that folder: No such file or directory (os error 2)");
  EXPECT_TRUE(entries() == 0u);

  WatchOptions full;
  full.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  r = run_vault_watch(app, state, root, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot watch that folder: " + watch_limit_text());
  EXPECT_TRUE(entries() == 0u);
}

TEST_F(VaultWatchTest, PoisonedRegistryLockAnswersWatcherBusyAndWatchesKeepRunning) {
  ASSERT_TRUE(run_vault_watch(app, state, root));
  // A holder that throws half way through poisons the lock for good.
  try {
    auto held = state.watchers.lock();
    throw std::runtime_error("insert failed");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto unwatch = run_vault_unwatch(state, root);
    ASSERT_FALSE(unwatch);
    EXPECT_EQ(unwatch.error(), "watcher busy");
    auto watch = run_vault_watch(app, state, root);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), "watcher busy");
  }
  write_text(dir / "a.md", "still watched");
  EXPECT_TRUE(next_event(1));
}

TEST_F(VaultWatchTest, PoisonedSlotLockStillRemovesTheEntryAndStopsTheWatch) {
  ASSERT_TRUE(run_vault_watch(app, state, root));
  auto slot = (*state.watchers.lock())->at(root);
  try {
    auto held = slot->watcher.lock();
    throw std::runtime_error("slot update failed");
  } catch (const std::runtime_error&) {
  }
  slot.reset();
  auto r = run_vault_unwatch(state, root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "watcher busy");
  EXPECT_TRUE(entries() == 0u);
  write_text(dir / "a.md", "x");
  settle();
  EXPECT_EQ(changed_total(), 0u);
}

TEST_F(VaultWatchTest, ATakenRegistryLockIsWaitedForNeverBusy) {
  ASSERT_TRUE(run_vault_watch(app, state, root));
  std::atomic<bool> held{false};
  std::chrono::steady_clock::time_point letting_go;
  std::thread holder([&] {
    auto map = state.watchers.lock();
    held = true;
    std::this_thread::sleep_for(100ms);
    letting_go = std::chrono::steady_clock::now();
  });
  while (!held) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_vault_unwatch(state, root));
  auto done = std::chrono::steady_clock::now();
  holder.join();
  // Asked while the lock was held (unless this thread was held up longer),
  // the unwatch waited for it.
  if (start < letting_go) {
    EXPECT_GE(done, letting_go);
  }
  EXPECT_EQ(entries(), 0u);
}

// Write -> vault:changed, measured over a few writes: the quiet period plus
// the pipeline (inotify, handler, channel, emit).
TEST_F(VaultWatchTest, LatencyFromAWriteToTheEvent) {
  for (auto quiet : {kQuietPeriod, std::chrono::milliseconds(0)}) {
    stop_all_vault_watches(state);
    WatchOptions options;
    options.quiet = quiet;
    ASSERT_TRUE(run_vault_watch(app, state, root, options));
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) {
      auto before = changed_total();
      auto start = std::chrono::steady_clock::now();
      write_text(dir / "latency.md", std::to_string(i));
      ASSERT_TRUE(app.wait_for_emits("vault:changed", before + 1, kHang));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(quiet + 200ms);  // let the burst end before the next write
    }
    std::sort(ms.begin(), ms.end());
    std::printf("[ latency ] quiet %lld ms: write -> vault:changed min %.2f ms, median %.2f ms, max %.2f ms\n",
                static_cast<long long>(quiet.count()), ms.front(), ms[ms.size() / 2], ms.back());
    // Never before the quiet period is over; how long after it is for the
    // figures above to show, as it depends on the machine.
    EXPECT_GE(ms.front(), static_cast<double>(quiet.count()) - 1.0);
  }
}

// Run by hand: how many folders one watch holds, and how long adding them
// takes. QUARN_MEASURE_FOLDERS folders (default 20000) in a two-level tree.
TEST(WatchCapacity, DISABLED_MeasureFoldersOneWatchHolds) {
  const char* env = std::getenv("QUARN_MEASURE_FOLDERS");
  const long folders = env ? std::atol(env) : 20000;
  auto dir = fresh_dir("capacity");
  long made = 0;
  for (long top = 0; made < folders; ++top) {
    auto parent = dir / std::to_string(top);
    fs::create_directory(parent);
    ++made;
    for (int sub = 0; sub < 99 && made < folders; ++sub, ++made) fs::create_directory(parent / std::to_string(sub));
  }
  Collector collector;
  auto start = std::chrono::steady_clock::now();
  auto watcher = TreeWatcher::create(collector.handler());
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch(dir.string());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ capacity ] tree of %ld folders + root: %s, %zu watched, %.1f ms\n", folders,
              watched ? "watching" : ("failed: " + watched.error()).c_str(), (*watcher)->watched_folders(), ms);
  watcher->reset();
  fs::remove_all(dir);
}
