// Strict JSON reading beside the library's plain parse of the same text, on
// the shapes that made it slow: an array of many small objects, one object of
// many keys, an inbox of many queued jobs as the desk runner polls it, and a
// long array beneath D objects {"a":<inner>,"b":1} (each object gains its
// second member after all beneath its first was read), read strictly, as a
// command's argument and by the library's std::map parse. Also a `plugin:`
// command's arguments of many keys, and a page call's three short arguments,
// which the dispatcher reads thousands of.
// Run with --benchmark_enable_random_interleaving=true and repetitions, and
// compare medians: the machine is shared.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "src/support/json_read.hpp"
#ifdef QUARN_BENCH_PLUGIN_ARGS
#include "host/page_json.hpp"
#endif

namespace {

using quarn_desktop::support::Json;
using quarn_desktop::support::kDefaultJsonDepthLimit;
using quarn_desktop::support::LargeNumbers;
using quarn_desktop::support::MemberFaults;
using quarn_desktop::support::parse_json_members;
using quarn_desktop::support::parse_json_strict;
using quarn_desktop::support::RepeatedKeys;

enum class Shape { kSmallObjects, kManyKeys, kInbox, kNested, kPageCall };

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

// About 2.2 MB at any depth: 200,000 strings of 9 bytes.
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "[";
  for (std::size_t i = 0; i < 200'000; ++i) {
    std::string n = std::to_string(i);
    text += (i == 0 ? "\"s" : ",\"s") + std::string(7 - n.size(), '0') + n + "\"";
  }
  text += "]";
  for (std::size_t i = 0; i < depth; ++i) text += R"(,"b":1})";
  return text;
}

std::string page_call() {
  return R"({"root":"/home/user/Notes","path":"daily/2024-05-01.md","content":"A short note.\n"})";
}

const std::string& text_of(Shape shape, std::size_t n) {
  static std::map<std::pair<Shape, std::size_t>, std::string> texts;
  auto [at, added] = texts.try_emplace({shape, n});
  if (added) {
    switch (shape) {
      case Shape::kSmallObjects: at->second = small_objects(n); break;
      case Shape::kManyKeys: at->second = many_keys(n); break;
      case Shape::kInbox: at->second = inbox(n); break;
      case Shape::kNested: at->second = nested(n); break;
      case Shape::kPageCall: at->second = page_call(); break;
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

// The library's parse into std::map objects, which move their members
// without a copy.
void BM_MapParse(benchmark::State& state, Shape shape) {
  const std::string& text = text_of(shape, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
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

// A page call's arguments, as the dispatcher reads them; a large shape is the
// value of one argument.
void BM_MemberParse(benchmark::State& state, Shape shape) {
  const std::string& value = text_of(shape, static_cast<std::size_t>(state.range(0)));
  const std::string text = shape == Shape::kPageCall ? value : R"({"content":)" + value + "}";
  for (auto _ : state) {
    MemberFaults faults;
    auto parsed = parse_json_members(text, faults);
    if (!parsed || !faults.empty()) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A `plugin:` command's arguments as the host reads them. The earlier
// revision read them with the library's plain parse.
Json plugin_args(const std::string& text) {
#ifdef QUARN_BENCH_PLUGIN_ARGS
  return quarn_desktop::host::read_plugin_args(text);
#else
  Json args = Json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) args = Json::object();
  return args;
#endif
}

void BM_PluginArgs(benchmark::State& state, Shape shape) {
  const std::string& text = text_of(shape, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Json args = plugin_args(text);
    if (args.empty()) std::abort();
    benchmark::DoNotOptimize(args);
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
// Arg: the depth.
BENCHMARK_CAPTURE(BM_MapParse, nested, Shape::kNested)->Arg(1)->Arg(30)->Arg(120)->Unit(kMs);
BENCHMARK_CAPTURE(BM_StrictParse, nested, Shape::kNested)->Arg(1)->Arg(30)->Arg(120)->Unit(kMs);
BENCHMARK_CAPTURE(BM_MemberParse, nested, Shape::kNested)->Arg(1)->Arg(30)->Arg(120)->Unit(kMs);
BENCHMARK_CAPTURE(BM_PluginArgs, many_keys, Shape::kManyKeys)->Arg(100'000)->Unit(kMs);
BENCHMARK_CAPTURE(BM_MemberParse, page_call, Shape::kPageCall)->Arg(3);

}  // namespace
