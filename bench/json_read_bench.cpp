// Strict JSON reading beside the library's plain parse of the same text, on
// the shapes that made it slow: an array of many small objects, one object of
// many keys, and an inbox of many queued jobs as the desk runner polls it.
// Run with --benchmark_enable_random_interleaving=true and repetitions, and
// compare medians: the machine is shared.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "src/support/json_read.hpp"

namespace {

using quarn_desktop::support::Json;
using quarn_desktop::support::kDefaultJsonDepthLimit;
using quarn_desktop::support::LargeNumbers;
using quarn_desktop::support::parse_json_strict;
using quarn_desktop::support::RepeatedKeys;

enum class Shape { kSmallObjects, kManyKeys, kInbox };

std::string small_objects(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? R"({"a":1,"b":2})" : R"(,{"a":1,"b":2})";
  return text + "]";
}

std::string many_keys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    text += (i == 0 ? "\"key" : ",\"key") + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string inbox(std::size_t jobs) {
  std::string text = R"({"you":{"label":"dev-pc"},"claimed":[{"id":"job-0","claimed_by_label":"dev-pc"}],"queued":[)";
  for (std::size_t i = 1; i <= jobs; ++i) {
    const std::string n = std::to_string(i);
    if (i > 1) text += ",";
    text += R"({"id":"job-)" + n + R"(","target_kind":null,"body":"Fix the failing test in module )" + n +
            R"(\nand report back.","launch":{"model":"gpt","effort":"medium"},"workspace_hint":"web",)" +
            R"("created_at":"2024-05-01T12:00:00Z","attachments":[{"url":"https://files.example/)" + n +
            R"(/notes.txt","name":"notes.txt"}]})";
  }
  return text + "]}";
}

const std::string& text_of(Shape shape, std::size_t n) {
  static std::map<std::pair<Shape, std::size_t>, std::string> texts;
  auto [at, added] = texts.try_emplace({shape, n});
  if (added) {
    switch (shape) {
      case Shape::kSmallObjects: at->second = small_objects(n); break;
      case Shape::kManyKeys: at->second = many_keys(n); break;
      case Shape::kInbox: at->second = inbox(n); break;
    }
  }
  return at->second;
}

// As the callers read each shape: the runner keeps the last of repeated keys.
RepeatedKeys repeated_for(Shape shape) {
  return shape == Shape::kInbox ? RepeatedKeys::KeepLast : RepeatedKeys::Reject;
}

void BM_PlainParse(benchmark::State& state, Shape shape) {
  const std::string& text = text_of(shape, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParse(benchmark::State& state, Shape shape) {
  const std::string& text = text_of(shape, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = parse_json_strict(text, kDefaultJsonDepthLimit, repeated_for(shape), LargeNumbers::Reject);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr auto kMs = benchmark::kMillisecond;
BENCHMARK_CAPTURE(BM_PlainParse, small_objects, Shape::kSmallObjects)->Arg(100'000)->Arg(1'000'000)->Unit(kMs);
BENCHMARK_CAPTURE(BM_StrictParse, small_objects, Shape::kSmallObjects)->Arg(100'000)->Arg(1'000'000)->Unit(kMs);
BENCHMARK_CAPTURE(BM_PlainParse, many_keys, Shape::kManyKeys)->Arg(10'000)->Arg(100'000)->Unit(kMs);
BENCHMARK_CAPTURE(BM_StrictParse, many_keys, Shape::kManyKeys)->Arg(10'000)->Arg(100'000)->Unit(kMs);
BENCHMARK_CAPTURE(BM_PlainParse, inbox, Shape::kInbox)->Arg(10'000)->Arg(50'000)->Unit(kMs);
BENCHMARK_CAPTURE(BM_StrictParse, inbox, Shape::kInbox)->Arg(10'000)->Arg(50'000)->Unit(kMs);

}  // namespace
