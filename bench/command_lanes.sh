#!/usr/bin/env bash
# The ordered worker under a queue, this build beside an earlier revision's
# worker, in alternating runs; prints the median of each figure per side and
# the ratio of the two.
#   bench/command_lanes.sh [REVISION [ROUNDS]]
# REVISION defaults to QUARN_BENCH_BASE_REF (see bench/CMakeLists.txt).
# Cases: 2,000 and 20,000 reads of one folder submitted at once (bodies of
# 200 us), the 2,000 queued behind a lookup that hangs and is let go, and
# calls on another folder and lane while they drain; and the cost of a room
# event on two lanes at their running limit, with 1,000 and 64,000 reads
# waiting that name both lanes, or one lane each. A build that has not
# finished a case within QUARN_LANES_TIMEOUT seconds (default 60) is cut off
# there: its figures say how many it had submitted and done by then.
# QUARN_LANES_CASES replaces the list, cases parted by ";" (for example
# QUARN_LANES_CASES="reads 200000;two-lanes 100000").
set -euo pipefail
cd "$(dirname "$0")/.."
revision=${1:-}
rounds=${2:-5}
timeout=${QUARN_LANES_TIMEOUT:-60}
build=${QUARN_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${revision:+-DQUARN_BENCH_BASE_REF="$revision"} >/dev/null
revision=$(sed -n 's/^QUARN_BENCH_BASE_REF:STRING=//p' "$build/CMakeCache.txt")
cmake --build "$build" -j4 --target command_lanes_bench command_lanes_bench_base >/dev/null
new="$build/bench/command_lanes_bench"
old="$build/bench/command_lanes_bench_base"
out=$(mktemp -d /tmp/quarn-lanes-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT

run() {  # side case jobs
  local bin=$new
  [ "$1" = old ] && bin=$old
  "$bin" --case "$2" --jobs "$3" --timeout-s "$timeout" >>"$out/$1.$2.$3" || true
}

cases=("reads 2000" "reads 20000" "behind 2000" "beside 2000" "two-lanes 1000" "two-lanes 64000" "one-lane 1000"
  "one-lane 64000")
if [ -n "${QUARN_LANES_CASES:-}" ]; then
  IFS=';' read -ra cases <<<"$QUARN_LANES_CASES"
fi
for ((r = 0; r < rounds; r++)); do
  for c in "${cases[@]}"; do
    # Alternate which side goes first.
    if ((r % 2 == 0)); then run new $c; run old $c; else run old $c; run new $c; fi
  done
done

median() {  # file key
  grep -o "$2=[^ ]*" "$1" | cut -d= -f2 | sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "-"}'
}
keys="submitted done wall_ms ideal_ms ratio submit_median_us submit_p99_us submit_max_us submit_max_no_thread_us submit_total_ms threads_started other_wait_ms runner_wait_ms events parked_submit_ms room_median_us room_p90_us room_max_us"
for c in "${cases[@]}"; do
  set -- $c
  echo "== $1, $2 jobs ($rounds runs a side; medians; old = $revision)"
  printf '%-26s %12s %12s %10s\n' figure new old old/new
  for k in $keys; do
    grep -q "$k=" "$out/new.$1.$2" 2>/dev/null || continue
    n=$(median "$out/new.$1.$2" "$k")
    o=$(median "$out/old.$1.$2" "$k")
    ratio=$(awk -v n="$n" -v o="$o" 'BEGIN { if (n + 0 > 0 && o != "-") printf "%.1f", o / n; else print "-" }')
    printf '%-26s %12s %12s %10s\n' "$k" "$n" "$o" "$ratio"
  done
done
