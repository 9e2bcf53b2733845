// Times the inotify tree watcher of this tree against that of another revision
// (main by default) in the same run. The driver is built twice, against each
// watcher (bench/CMakeLists.txt: tree_watch_bench and tree_watch_bench_base);
// this one generates the vaults and runs both builds as child processes, in
// turn, one measurement each.
//
//   tree_watch_bench [--base PATH] [--start] [--renames] [--overflow] [--rounds R] [--chains 2000,20000]
//                    [--start-sizes N,...] [--sizes 1000,10000] [--big] [--moves N]
//                    [--overflow-sizes 16000,20000,40000] [--overflow-chains N,...] [--overflow-rounds R]
//                    [--seconds S]
//
// --start (the default part, with the others): starting a watch of a chain of
// folders, one inside the other, of each depth (default 2,000 and 20,000),
// and of a vault of each --start-sizes (folders t<i>/s<j>; none by default).
// Measured: the wall and CPU time of the watch call and how much the
// process's peak memory grew in it; medians over R rounds; for the chains,
// how the deepest compares with the shallowest.
//
// --renames (the default part, with --overflow): in a watched vault of each
// size (folders t<i>/s<j>, 100 to a top folder; --big adds 100,000), N leaf
// folders (default 1,000, at most a tenth of the vault) are moved out of the
// vault and then back in, one by one. Measured: the watcher thread's CPU time
// from a marker file written before the first rename to one written after the
// last (events are read in order), per rename, and the wall time until the
// watcher has seen the second marker. Medians over R rounds (default 5).
//
// --overflow: in a watched vault of each size (and a chain of each
// --overflow-chains depth), the handler holds the watcher's thread while more
// files than the kernel's queue holds are made, so the queue overflows once;
// then, over the next S seconds (default 5; longer while the first overflow
// report has not come), the overflow reports are counted, the time until the
// first one taken (the scan after the overflow), the watcher thread's CPU
// time measured and the watched folders sampled (least and most).
//
// Without --base only this build runs. The vaults are made in the temporary
// folder and removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/vault/tree_watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quarn_desktop::vault::TreeWatcher;
using quarn_desktop::vault::WatchReport;

namespace {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "tree_watch_bench: %s\n", text.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_of(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long read_number(const char* file) {
  std::ifstream in(file);
  long value = -1;
  if (in >> value) return value;
  return -1;
}

fs::path leaf(const fs::path& root, long i) {
  return root / ("t" + std::to_string(i / 99)) / ("s" + std::to_string(i % 99));
}

// `folders` folders below `root`: t<i>, each with up to 99 folders s<j>.
void generate(const fs::path& root, long folders) {
  fs::create_directories(root);
  long made = 0;
  for (long top = 0; made < folders; ++top) {
    auto parent = root / ("t" + std::to_string(top));
    fs::create_directory(parent);
    ++made;
    for (int sub = 0; sub < 99 && made < folders; ++sub, ++made)
      fs::create_directory(parent / ("s" + std::to_string(sub)));
  }
}

long leaves_of(long folders) { return folders - (folders + 99) / 100; }

// `depth` folders "d" below `root`, each inside the one before: made one
// name at a time, as no path could name the deepest.
void generate_chain(const fs::path& root, long depth) {
  fs::create_directories(root);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (long i = 0; dir >= 0 && i < depth; ++i) {
    if (::mkdirat(dir, "d", 0755) != 0) die("cannot make a chain folder");
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) die("cannot open a chain folder");
  ::close(dir);
}

// Removes `dir` and everything below it, at any depth: the folders of each
// folder are moved up into `dir` before it goes, so no path grows long and
// few folders are open at once.
void remove_tree(const fs::path& dir) {
  int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  long moved = 0;
  std::vector<std::string> pending;
  auto empty = [&](int fd) {
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (auto& name : names) {
      if (::unlinkat(::dirfd(listing), name.c_str(), 0) == 0) continue;
      std::string flat = ".removing-" + std::to_string(moved++);
      if (::renameat(::dirfd(listing), name.c_str(), top, flat.c_str()) == 0) pending.push_back(flat);
    }
    ::closedir(listing);
  };
  empty(::dup(top));
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) empty(fd);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
  }
  ::close(top);
  ::rmdir(dir.c_str());
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_file(const fs::path& p) { std::ofstream(p) << "x"; }

std::unique_ptr<TreeWatcher> start_watcher(const fs::path& root, quarn_desktop::vault::WatchHandler handler) {
  auto created = TreeWatcher::create(std::move(handler));
  if (!created) die("create: " + created.error());
  auto watched = (*created)->watch(root.string());
  if (!watched) die("watch " + root.string() + ": " + watched.error());
  return std::move(*created);
}

// ---------------------------------------------------------------- children

// Prints "wall=<s> cpu=<s> peak=<KiB> watched=<n>".
int child_start(const fs::path& root) {
  long before = peak_kib();
  double cpu0 = thread_cpu_now();
  auto t0 = Clock::now();
  auto watcher = start_watcher(root, [](const WatchReport&) {});
  double wall = seconds_since(t0);
  double cpu = thread_cpu_now() - cpu0;
  long grown = peak_kib() - before;
  std::size_t watched = watcher->watched_folders();
  watcher.reset();
  std::printf("wall=%.9f cpu=%.9f peak=%ld watched=%zu\n", wall, cpu, grown, watched);
  return 0;
}

// Prints "cpu=<s> wall=<s> renames=<n> watched=<n>".
int child_renames(const fs::path& root, const fs::path& outside, long moves) {
  std::mutex mutex;
  std::map<std::string, std::pair<double, Clock::time_point>> marks;  // marker path -> thread CPU, time
  const std::string start_mark = (root / "start.mark").string();
  const std::string end_mark = (root / "end.mark").string();
  auto watcher = start_watcher(root, [&](const WatchReport& r) {
    for (auto& p : r.event.paths) {
      if (p == start_mark || p == end_mark) {
        std::lock_guard lock(mutex);
        marks.try_emplace(p, thread_cpu_now(), Clock::now());
      }
    }
  });
  const std::size_t watched = watcher->watched_folders();
  auto wait_mark = [&](const std::string& mark) {
    for (auto end = Clock::now() + 120s; Clock::now() < end; std::this_thread::sleep_for(100us)) {
      std::lock_guard lock(mutex);
      if (marks.contains(mark)) return marks[mark];
    }
    die("the watcher did not report " + mark);
  };
  write_file(start_mark);
  auto [cpu0, t0] = wait_mark(start_mark);
  (void)t0;
  auto begin = Clock::now();
  const long leaves = leaves_of(static_cast<long>(watched) - 1);
  const long step = std::max(1L, leaves / moves);
  for (long k = 0; k < moves; ++k) fs::rename(leaf(root, k * step), outside / std::to_string(k));
  for (long k = 0; k < moves; ++k) fs::rename(outside / std::to_string(k), leaf(root, k * step));
  write_file(end_mark);
  auto [cpu1, t1] = wait_mark(end_mark);
  double wall = std::chrono::duration<double>(t1 - begin).count();
  std::size_t after = watcher->watched_folders();
  watcher.reset();
  fs::remove(start_mark);
  fs::remove(end_mark);
  std::printf("cpu=%.9f wall=%.9f renames=%ld watched=%zu after=%zu\n", cpu1 - cpu0, wall, 2 * moves, watched, after);
  return 0;
}

// Prints "overflows=<n> cpu=<s> min=<n> max=<n> end=<n> late=<n> all=<n>".
int child_overflow(const fs::path& root, double seconds) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<long> reports{0}, overflows{0}, errors{0};
  std::atomic<bool> have_thread{false};
  std::atomic<double> first_overflow{-1};
  Clock::time_point start;
  pthread_t thread{};
  auto watcher = start_watcher(root, [&](const WatchReport& r) {
    if (reports.load() == 0) {
      thread = ::pthread_self();
      have_thread = true;
      std::lock_guard wait(gate);
    }
    if (r.error) {
      ++errors;
    } else if (r.event.paths.empty()) {
      if (overflows++ == 0) first_overflow = seconds_since(start);
    }
    ++reports;
  });
  const std::size_t all = watcher->watched_folders();
  write_file(root / "first.md");
  while (!have_thread.load()) std::this_thread::sleep_for(1ms);
  long queue = read_number("/proc/sys/fs/inotify/max_queued_events");
  long files = queue + queue / 10;
  for (long i = 0; i < files; ++i) {
    std::FILE* f = std::fopen((root / ("f" + std::to_string(i))).c_str(), "w");
    if (f == nullptr) die("cannot make a file");
    std::fclose(f);
  }
  double cpu0 = thread_cpu_of(thread);
  start = Clock::now();
  hold.unlock();
  std::size_t least = all, most = 0;
  long late_reports = 0;
  long reports_at_last_second = -1;
  // The window ends no sooner than the scan after the overflow (a slow one
  // would hide its own cost), and no later than ten minutes.
  double until = seconds;
  while (seconds_since(start) < until) {
    std::size_t now = watcher->watched_folders();
    least = std::min(least, now);
    most = std::max(most, now);
    if (first_overflow.load() < 0 && seconds_since(start) + 1 >= until && until < 600) {
      until += 1;
      reports_at_last_second = -1;
    }
    if (reports_at_last_second < 0 && seconds_since(start) >= until - 1) reports_at_last_second = reports.load();
    std::this_thread::sleep_for(5ms);
  }
  double cpu = thread_cpu_of(thread) - cpu0;
  late_reports = reports.load() - reports_at_last_second;
  std::size_t end = watcher->watched_folders();
  watcher.reset();
  for (long i = 0; i < files; ++i) fs::remove(root / ("f" + std::to_string(i)));
  fs::remove(root / "first.md");
  std::printf("overflows=%ld rescan=%.6f cpu=%.6f min=%zu max=%zu end=%zu late=%ld all=%zu errors=%ld\n",
              overflows.load(), first_overflow.load(), cpu, least, most, end, late_reports, all, errors.load());
  return 0;
}

// ---------------------------------------------------------------- parent

std::map<std::string, double> run_child(const std::string& exe, const std::vector<std::string>& args) {
  std::string cmd = "'" + exe + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  std::FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) die("cannot run " + exe);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  int status = ::pclose(out);
  if (status != 0) die(exe + " failed (" + std::to_string(status) + "): " + text);
  std::map<std::string, double> values;
  std::istringstream in(text);
  std::string field;
  while (in >> field) {
    auto eq = field.find('=');
    if (eq != std::string::npos) values[field.substr(0, eq)] = std::strtod(field.c_str() + eq + 1, nullptr);
  }
  return values;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<long> parse_sizes(const char* text) {
  std::vector<long> sizes;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) sizes.push_back(std::atol(item.c_str()));
  return sizes;
}

struct Side {
  std::string name;
  std::string exe;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
    if (argc == 6 && std::strcmp(argv[2], "renames") == 0) return child_renames(argv[3], argv[4], std::atol(argv[5]));
    if (argc == 5 && std::strcmp(argv[2], "overflow") == 0) return child_overflow(argv[3], std::atof(argv[4]));
    if (argc == 4 && std::strcmp(argv[2], "start") == 0) return child_start(argv[3]);
    die("bad child arguments");
  }
  std::string base;
  bool start = false, renames = false, overflow = false;
  int rounds = 5, overflow_rounds = 1;
  long moves = 1000;
  double seconds = 5;
  std::vector<long> sizes = {1000, 10000};
  std::vector<long> overflow_sizes = {16000, 20000, 40000};
  std::vector<long> chains = {2000, 20000};
  std::vector<long> start_sizes;
  std::vector<long> overflow_chains;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--base")
      base = next();
    else if (a == "--start")
      start = true;
    else if (a == "--chains")
      chains = parse_sizes(next());
    else if (a == "--start-sizes")
      start_sizes = parse_sizes(next());
    else if (a == "--overflow-chains")
      overflow_chains = parse_sizes(next());
    else if (a == "--renames")
      renames = true;
    else if (a == "--overflow")
      overflow = true;
    else if (a == "--rounds")
      rounds = std::atoi(next());
    else if (a == "--sizes")
      sizes = parse_sizes(next());
    else if (a == "--big")
      sizes.push_back(100000);
    else if (a == "--moves")
      moves = std::atol(next());
    else if (a == "--overflow-sizes")
      overflow_sizes = parse_sizes(next());
    else if (a == "--overflow-rounds")
      overflow_rounds = std::atoi(next());
    else if (a == "--seconds")
      seconds = std::atof(next());
    else
      die("unknown option " + a);
  }
  if (!start && !renames && !overflow) start = renames = overflow = true;
  std::vector<Side> sides = {{"new", fs::canonical("/proc/self/exe").string()}};
  if (!base.empty()) sides.push_back({"old", fs::canonical(base).string()});

  std::string tmpl = (fs::temp_directory_path() / "quarn-tree-watch-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path work = tmpl;
  std::printf("kernel queue %ld events, watch limit %ld; sides:", read_number("/proc/sys/fs/inotify/max_queued_events"),
              read_number("/proc/sys/fs/inotify/max_user_watches"));
  for (auto& s : sides) std::printf(" %s=%s", s.name.c_str(), s.exe.c_str());
  std::printf("\n");
  std::fflush(stdout);

  if (start) {
    std::printf("\n== starting a watch (%d rounds, sides alternating)\n", rounds);
    std::printf("%16s %6s %12s %12s %10s %9s %10s %10s %12s\n", "tree", "side", "wall ms", "cpu ms", "peak MiB",
                "watched", "wall ratio", "cpu ratio", "vs first");
    std::map<std::string, double> first_wall;  // side -> the median wall time of the first chain
    struct Shape {
      std::string label;
      bool chain;
      long folders;
    };
    std::vector<Shape> shapes;
    for (long depth : chains) shapes.push_back({"chain " + std::to_string(depth), true, depth});
    for (long size : start_sizes) shapes.push_back({"wide " + std::to_string(size), false, size});
    for (const auto& shape : shapes) {
      auto root = work / ("start-" + std::to_string(shape.folders) + (shape.chain ? "-chain" : "-wide"));
      auto made = Clock::now();
      if (shape.chain) {
        generate_chain(root, shape.folders);
      } else {
        generate(root, shape.folders);
      }
      std::fprintf(stderr, "made %s in %.1f s\n", shape.label.c_str(), seconds_since(made));
      std::map<std::string, std::vector<double>> wall, cpu, peak;
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
          auto& side = sides[(k + r) % sides.size()];
          auto v = run_child(side.exe, {"--child", "start", root.string()});
          if (v["watched"] != static_cast<double>(shape.folders + 1))
            die(side.name + ": " + std::to_string(v["watched"]) + " folders watched of " +
                std::to_string(shape.folders + 1));
          wall[side.name].push_back(v["wall"]);
          cpu[side.name].push_back(v["cpu"]);
          peak[side.name].push_back(v["peak"]);
        }
      }
      for (auto& s : sides) {
        double w = median(wall[s.name]), c = median(cpu[s.name]);
        std::string wr, cr, vs;
        char b[64];
        if (s.name == "new" && sides.size() > 1) {
          std::snprintf(b, sizeof b, "%.3f", w / median(wall["old"]));
          wr = b;
          std::snprintf(b, sizeof b, "%.3f", c / median(cpu["old"]));
          cr = b;
        }
        if (shape.chain) {
          if (!first_wall.contains(s.name)) first_wall[s.name] = w;
          std::snprintf(b, sizeof b, "%.1fx", w / first_wall[s.name]);
          vs = b;
        }
        std::printf("%16s %6s %12.2f %12.2f %10.1f %9ld %10s %10s %12s\n", shape.label.c_str(), s.name.c_str(),
                    w * 1e3, c * 1e3, median(peak[s.name]) / 1024, shape.folders + 1, wr.c_str(), cr.c_str(),
                    vs.c_str());
      }
      std::fflush(stdout);
      remove_tree(root);
    }
    if (sides.size() > 1) std::printf("(ratio: new / old, medians; vs first: a chain's wall time / the first chain's)\n");
  }

  if (renames) {
    std::printf("\n== folder renames out of and back into a watched vault (%d rounds, sides alternating)\n", rounds);
    std::printf("%9s %8s %6s %14s %14s %12s %12s %10s %10s\n", "folders", "renames", "side", "cpu/rename us",
                "cpu total ms", "wall ms", "watched", "cpu ratio", "wall ratio");
    for (long size : sizes) {
      auto root = work / ("vault-" + std::to_string(size));
      auto outside = work / ("outside-" + std::to_string(size));
      auto made = Clock::now();
      generate(root, size);
      fs::create_directories(outside);
      std::fprintf(stderr, "made %ld folders in %.1f s\n", size, seconds_since(made));
      long n = std::min(moves, std::max(1L, leaves_of(size) / 10));
      std::map<std::string, std::vector<double>> cpu, wall;
      std::map<std::string, double> watched;
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
          auto& side = sides[(k + r) % sides.size()];
          auto v = run_child(side.exe, {"--child", "renames", root.string(), outside.string(), std::to_string(n)});
          if (v["after"] != v["watched"])
            die(side.name + ": " + std::to_string(v["after"]) + " folders watched after the renames, not " +
                std::to_string(v["watched"]));
          cpu[side.name].push_back(v["cpu"] / v["renames"]);
          wall[side.name].push_back(v["wall"]);
          watched[side.name] = v["watched"];
        }
      }
      for (auto& s : sides) {
        double c = median(cpu[s.name]), w = median(wall[s.name]);
        std::string cr = "", wr = "";
        if (s.name == "new" && sides.size() > 1) {
          char b[64];
          std::snprintf(b, sizeof b, "%.3f", c / median(cpu["old"]));
          cr = b;
          std::snprintf(b, sizeof b, "%.3f", w / median(wall["old"]));
          wr = b;
        }
        std::printf("%9ld %8ld %6s %14.2f %14.2f %12.2f %12.0f %10s %10s\n", size, 2 * n, s.name.c_str(), c * 1e6,
                    c * 2 * n * 1e3, w * 1e3, watched[s.name], cr.c_str(), wr.c_str());
      }
      std::fflush(stdout);
      fs::remove_all(root);
      fs::remove_all(outside);
    }
    if (sides.size() > 1) std::printf("(ratio: new / old, medians)\n");
  }

  if (overflow) {
    std::printf("\n== one forced queue overflow, then %.0f s (%d round(s), sides alternating)\n", seconds,
                overflow_rounds);
    std::printf("%16s %6s %10s %10s %10s %9s %9s %9s %9s %22s\n", "tree", "side", "overflows", "rescan s", "cpu s",
                "least", "most", "at end", "of all", "reports in last second");
    std::vector<std::pair<std::string, long>> trees;
    for (long size : overflow_sizes) trees.emplace_back("wide", size);
    for (long depth : overflow_chains) trees.emplace_back("chain", depth);
    for (auto& [shape, size] : trees) {
      auto root = work / ("overflow-" + shape + "-" + std::to_string(size));
      auto made = Clock::now();
      if (shape == "chain") {
        generate_chain(root, size);
      } else {
        generate(root, size);
      }
      std::string label = shape + " " + std::to_string(size);
      std::fprintf(stderr, "made %s in %.1f s\n", label.c_str(), seconds_since(made));
      for (int r = 0; r < overflow_rounds; ++r) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
          auto& side = sides[(k + r) % sides.size()];
          auto v = run_child(side.exe, {"--child", "overflow", root.string(), std::to_string(seconds)});
          std::printf("%16s %6s %10.0f %10.3f %10.3f %9.0f %9.0f %9.0f %9.0f %22.0f\n", label.c_str(), side.name.c_str(),
                      v["overflows"], v["rescan"], v["cpu"], v["min"], v["max"], v["end"], v["all"], v["late"]);
          std::fflush(stdout);
        }
      }
      remove_tree(root);
    }
  }
  remove_tree(work);
  return 0;
}
