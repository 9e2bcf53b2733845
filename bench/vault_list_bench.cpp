// Times vault_list over a generated vault against a baseline measured in the
// same run: `find DIR -name '*.md' -print0 | xargs -0 sha256sum`.
//
//   vault_list_bench [--notes N] [--rounds R] [--dir PATH] [--threads T]
//
// With --dir, an existing folder is used (and generated there when empty);
// otherwise a temporary one is generated and removed afterwards. Both sides
// run once first to warm the page cache; then they alternate for R rounds.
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn_desktop::vault::run_vault_list;
using quarn_desktop::vault::to_json;

namespace {

// About 4 KiB of markdown per note, in folders three levels deep
// (20 x 10 x N/200 notes each for the default size).
void generate(const fs::path& dir, int notes) {
  std::mt19937 rng(42);
  const char* words[] = {"vault", "note", "quarn", "desk", "idea", "link", "draft", "later", "todo", "more"};
  for (int i = 0; i < notes; ++i) {
    fs::path folder = dir / ("area-" + std::to_string(i % 20)) / ("topic-" + std::to_string(i / 20 % 10));
    if (i % 3 == 0) folder /= "sub-" + std::to_string(i % 7);
    fs::create_directories(folder);
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    while (text.size() < 4096 - 16) {
      text += words[rng() % 10];
      text += (rng() % 12 == 0) ? "\n" : " ";
    }
    text.resize(4000 + rng() % 192);
    std::ofstream(folder / ("note-" + std::to_string(i) + ".md"), std::ios::binary) << text;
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
                   double* json_part = nullptr) {
  auto start = Clock::now();
  auto listing = run_vault_list(dir.string(), {}, threads);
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

}  // namespace

int main(int argc, char** argv) {
  int notes = 20000;
  int rounds = 7;
  unsigned threads = 0;
  std::string dir_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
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
