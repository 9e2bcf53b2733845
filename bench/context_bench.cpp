// Admission cost of one page call, the host's work before every command.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "context/context.hpp"

namespace {

using namespace quarn_desktop::context;

// Built once on first use and shared by the admission benchmarks, so the context's cost stays out
// of their timed loops. A failed build aborts the run instead of timing against a broken context.
const AppContext& context() {
  static const AppContext ctx = [] {
    auto built = build_app_context({}, "https://app.quarn.example/", "http://localhost:3000/");
    if (!built) std::abort();
    // Moves the built context out of the result, so the function-local static owns it for the rest
    // of the run.
    return std::move(*built);
  }();
  return ctx;
}

void BM_AdmitLocal(benchmark::State& state) {
  const AppContext& ctx = context();
  // Classified once, outside the loop, so the loop times only admit_command.
  const CallerOrigin origin = classify_origin(ctx.config, "https://app.quarn.example");
  for (auto _ : state) benchmark::DoNotOptimize(admit_command(ctx.authority, "vault_read", "pin-7", "pin-7", origin));
}
BENCHMARK(BM_AdmitLocal);

// As the host calls it: the origin classified once, its address parsed there.
void BM_AdmitRemoteDevServer(benchmark::State& state) {
  const AppContext& ctx = context();
  // The full address, with path, query and fragment, is classified once here. The loop then times
  // admission alone.
  const CallerOrigin origin = classify_origin(ctx.config, "http://localhost:3000/notes/today?tab=2#top");
  for (auto _ : state) benchmark::DoNotOptimize(admit_command(ctx.authority, "vault_read", "main", "main", origin));
}
BENCHMARK(BM_AdmitRemoteDevServer);

// A remote origin given as bare text: the address is parsed inside the call.
void BM_AdmitRemoteUnparsed(benchmark::State& state) {
  const AppContext& ctx = context();
  // Same address as the dev-server case, so the difference between the two results is the cost of
  // parsing inside the call.
  const CallerOrigin origin{false, "http://localhost:3000/notes/today?tab=2#top", {}};
  for (auto _ : state) benchmark::DoNotOptimize(admit_command(ctx.authority, "vault_read", "main", "main", origin));
}
BENCHMARK(BM_AdmitRemoteUnparsed);

void BM_RefuseRemoteStranger(benchmark::State& state) {
  const AppContext& ctx = context();
  // A plugin command from an origin matching neither configured address times the refusal path.
  const CallerOrigin origin = classify_origin(ctx.config, "https://evil.example/phish");
  for (auto _ : state)
    benchmark::DoNotOptimize(admit_command(ctx.authority, "plugin:event|listen", "main", "main", origin));
}
BENCHMARK(BM_RefuseRemoteStranger);

// Times the classification step on its own, the step the admission benchmarks keep outside their
// loops.
void BM_ClassifyOrigin(benchmark::State& state) {
  const AppContext& ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(classify_origin(ctx.config, "https://app.quarn.example"));
}
BENCHMARK(BM_ClassifyOrigin);

void BM_BuildAppContext(benchmark::State& state) {
  // Rebuilds a context from defaults on every iteration, without the two addresses. It is reported
  // in microseconds.
  for (auto _ : state) benchmark::DoNotOptimize(build_app_context({}));
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

}  // namespace
