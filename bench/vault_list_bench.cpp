// Times vault_list over a generated vault against a baseline measured in the
// same run: `find DIR -name '*.md' -print0 | xargs -0 sha256sum`.
//
//   vault_list_bench [--notes N] [--rounds R] [--dir PATH] [--threads T] [--again]
//
// With --dir, an existing folder is used (and generated there when empty);
// otherwise a temporary one is generated and removed afterwards. Both sides
// run once first to warm the page cache; then they alternate for R rounds.
//
// --again times listing the vault again against the first listing (every
// note read) instead, rounds interleaved: once on the unchanged vault, and
// once after 1% of the notes were rewritten, counting the notes read.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/vault/listing.hpp"
#include "src/vault/listing_cache.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn_desktop::vault::ListingCache;
using quarn_desktop::vault::ListingStats;
using quarn_desktop::vault::ListOptions;
using quarn_desktop::vault::run_vault_list;
using quarn_desktop::vault::to_json;

namespace {

fs::path note_path(const fs::path& dir, int i) {
  fs::path folder = dir / ("area-" + std::to_string(i % 20)) / ("topic-" + std::to_string(i / 20 % 10));
  if (i % 3 == 0) folder /= "sub-" + std::to_string(i % 7);
  return folder / ("note-" + std::to_string(i) + ".md");
}

// About 4 KiB of markdown per note, in folders three levels deep
// (20 x 10 x N/200 notes each for the default size).
void generate(const fs::path& dir, int notes) {
  std::mt19937 rng(42);
  const char* words[] = {"vault", "note", "quarn", "desk", "idea", "link", "draft", "later", "todo", "more"};
  for (int i = 0; i < notes; ++i) {
    fs::path path = note_path(dir, i);
    fs::create_directories(path.parent_path());
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    while (text.size() < 4096 - 16) {
      text += words[rng() % 10];
      text += (rng() % 12 == 0) ? "\n" : " ";
    }
    text.resize(4000 + rng() % 192);
    std::ofstream(path, std::ios::binary) << text;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_baseline(const fs::path& dir) {
  std::string cmd = "find '" + dir.string() + "' -name '*.md' -print0 | xargs -0 sha256sum > /dev/null";
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double t = seconds_since(start);
  if (rc != 0) {
    std::fprintf(stderr, "baseline failed: %d\n", rc);
    std::exit(1);
  }
  return t;
}

// What the page waits for: the listing and its JSON answer text.
double run_listing(const fs::path& dir, unsigned threads, std::size_t& answer_bytes, std::size_t& files,
                   double* json_part = nullptr, ListingCache* cache = nullptr, ListingStats* stats = nullptr) {
  auto start = Clock::now();
  auto listing = run_vault_list(dir.string(), {}, ListOptions{threads, cache, stats});
  if (!listing) {
    std::fprintf(stderr, "listing failed: %s\n", listing.error().c_str());
    std::exit(1);
  }
  files = listing->files.size();
  auto json_start = Clock::now();
  std::string answer = to_json(std::move(*listing)).dump();
  double t = seconds_since(start);
  if (json_part != nullptr) *json_part = seconds_since(json_start);
  answer_bytes = answer.size();
  return t;
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double median(std::vector<double> v) { return spread(std::move(v)).median; }

// Rewrites every 100th note (offset by `round`) with new bytes of the same size.
int change_one_percent(const fs::path& dir, int notes, int round) {
  int changed = 0;
  for (int i = round % 100; i < notes; i += 100, ++changed) {
    fs::path path = note_path(dir, i);
    std::string text(fs::file_size(path), 'x');
    std::string tag = "round " + std::to_string(round) + " note " + std::to_string(i);
    text.replace(0, std::min(tag.size(), text.size()), tag.substr(0, text.size()));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  return changed;
}

// Notes changed within the racy window are read by every listing; wait it out.
void wait_out_racy_window() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(quarn_desktop::vault::kRacyWindowNs + 200'000'000));
}

int run_again(const fs::path& dir, int notes, int rounds, unsigned threads) {
  std::size_t answer_bytes = 0, files = 0;
  ListingCache cache;
  ListingStats stats;
  wait_out_racy_window();
  run_listing(dir, threads, answer_bytes, files);                         // warm the page cache
  run_listing(dir, threads, answer_bytes, files, nullptr, &cache, &stats);  // fill the cache

  // The unchanged vault: the first listing (nothing known) against again.
  std::vector<double> first, again, first_json, again_json;
  std::uint64_t again_notes = 0, again_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    double j = 0;
    first.push_back(run_listing(dir, threads, answer_bytes, files, &j));
    first_json.push_back(j);
    again.push_back(run_listing(dir, threads, answer_bytes, files, &j, &cache, &stats));
    again_json.push_back(j);
    again_notes = std::max(again_notes, stats.notes_read);
    again_bytes = std::max(again_bytes, stats.bytes_read);
  }
  double f = median(first), a = median(again), fj = median(first_json), aj = median(again_json);
  std::printf("notes listed: %zu, answer: %zu bytes, threads: %u, rounds: %d, cache: %zu notes\n", files,
              answer_bytes, threads ? threads : std::thread::hardware_concurrency(), rounds, cache.notes());
  std::printf("first listing (every note read): median %.1f ms (body %.1f ms + JSON text %.1f ms)\n", f * 1e3,
              (f - fj) * 1e3, fj * 1e3);
  std::printf("again, unchanged vault:          median %.1f ms (body %.1f ms + JSON text %.1f ms)\n", a * 1e3,
              (a - aj) * 1e3, aj * 1e3);
  std::printf("  notes read again: %llu, bytes read: %llu (most in any round)\n",
              static_cast<unsigned long long>(again_notes), static_cast<unsigned long long>(again_bytes));
  std::printf("  ratio again/first: with JSON text %.3f, body alone %.3f\n", a / f, (a - aj) / (f - fj));

  // 1% of the notes rewritten before each cached listing.
  std::vector<double> first2, changed;
  int changed_notes = 0;
  std::uint64_t read_min = UINT64_MAX, read_max = 0;
  for (int r = 0; r < rounds; ++r) {
    // The last round's changes are old enough to keep once the racy window
    // has passed; a listing then keeps them, as the page's next one would.
    wait_out_racy_window();
    run_listing(dir, threads, answer_bytes, files, nullptr, &cache, &stats);
    first2.push_back(run_listing(dir, threads, answer_bytes, files));
    changed_notes = change_one_percent(dir, notes, r + 1);
    changed.push_back(run_listing(dir, threads, answer_bytes, files, nullptr, &cache, &stats));
    read_min = std::min(read_min, stats.notes_read);
    read_max = std::max(read_max, stats.notes_read);
  }
  double f2 = median(first2), c = median(changed);
  std::printf("after changing 1%% (%d notes):    median %.1f ms against first listing %.1f ms, ratio %.3f\n",
              changed_notes, c * 1e3, f2 * 1e3, c / f2);
  std::printf("  notes read: %llu to %llu per round\n", static_cast<unsigned long long>(read_min),
              static_cast<unsigned long long>(read_max));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int notes = 20000;
  int rounds = 7;
  unsigned threads = 0;
  std::string dir_arg;
  bool again = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--again") again = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--again") {
      --i;
      continue;
    }
    if (key == "--notes") notes = std::atoi(argv[i + 1]);
    else if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (key == "--dir") dir_arg = argv[i + 1];
  }

  fs::path dir;
  bool temporary = dir_arg.empty();
  if (temporary) {
    std::string tmpl = (fs::temp_directory_path() / "quarn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  } else {
    dir = dir_arg;
    fs::create_directories(dir);
  }
  if (fs::is_empty(dir)) {
    auto start = Clock::now();
    generate(dir, notes);
    std::printf("generated %d notes in %.2f s\n", notes, seconds_since(start));
  }

  if (again) {
    int rc = run_again(dir, notes, rounds, threads);
    if (temporary) fs::remove_all(dir);
    return rc;
  }

  std::size_t answer_bytes = 0, files = 0;
  run_baseline(dir);  // warm the cache for both
  run_listing(dir, threads, answer_bytes, files);

  std::vector<double> base, list, json;
  for (int r = 0; r < rounds; ++r) {
    base.push_back(run_baseline(dir));
    double json_part = 0;
    list.push_back(run_listing(dir, threads, answer_bytes, files, &json_part));
    json.push_back(json_part);
  }
  Spread b = spread(base), l = spread(list), j = spread(json);
  std::printf("notes listed: %zu, answer: %zu bytes, threads: %u, rounds: %d\n", files, answer_bytes,
              threads ? threads : std::thread::hardware_concurrency(), rounds);
  std::printf("baseline find|xargs sha256sum: min %.1f ms, median %.1f ms, max %.1f ms\n", b.min * 1e3,
              b.median * 1e3, b.max * 1e3);
  std::printf("vault_list (body + JSON text): min %.1f ms, median %.1f ms, max %.1f ms\n", l.min * 1e3,
              l.median * 1e3, l.max * 1e3);
  std::printf("  of which the JSON answer text: median %.1f ms\n", j.median * 1e3);
  std::printf("ratio listing/baseline: median %.2f (best-to-best %.2f)\n", l.median / b.median, l.min / b.min);

  if (temporary) fs::remove_all(dir);
  return 0;
}
