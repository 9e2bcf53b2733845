#!/usr/bin/env bash
# Builds a benchmark driver twice, against this tree and against an earlier
# revision's files (see add_bench_pair in bench/CMakeLists.txt), makes its
# data once with `DRIVER --make DIR`, then runs each case with
# `DRIVER --dir DIR --case C --ops N` on both sides in alternating order and
# prints the median time per operation of each side and the ratio of the two.
#   bench/alternate_runs.sh DRIVER REVISION ROUNDS "CASE OPS" ...
# REVISION may be empty: QUARN_BENCH_BASE_REF as the build has it.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$1
revision=$2
rounds=$3
shift 3
cases=("$@")
build=${QUARN_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_GTK=OFF -DQUARN_BUILD_TESTS=ON \
  ${revision:+-DQUARN_BENCH_BASE_REF="$revision"} >/dev/null
revision=$(sed -n 's/^QUARN_BENCH_BASE_REF:STRING=//p' "$build/CMakeCache.txt")
cmake --build "$build" -j3 --target "$driver" "${driver}_base" >"$build/bench-build.log" 2>&1 ||
  { cat "$build/bench-build.log"; exit 1; }
new="$build/bench/$driver"
old="$build/bench/${driver}_base"
out=$(mktemp -d "/tmp/quarn-$driver-XXXXXX")
data="$out/v"
trap 'rm -rf "$out"' EXIT
mkdir "$data"
"$new" --make "$data"

run() {  # side case ops
  local bin=$new
  [ "$1" = old ] && bin=$old
  "$bin" --dir "$data" --case "$2" --ops "$3" >>"$out/$1.$2"
}
for ((r = 0; r < rounds; r++)); do
  for c in "${cases[@]}"; do
    # Alternate which side goes first.
    if ((r % 2 == 0)); then run new $c; run old $c; else run old $c; run new $c; fi
  done
done

median() {  # file
  if grep -q failed "$1"; then echo failed; return; fi
  grep -o "us=[^ ]*" "$1" | cut -d= -f2 | sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "-"}'
}
echo "us per operation, median of $rounds runs a side (old = $revision)"
printf '%-20s %12s %12s %10s\n' case new old old/new
for c in "${cases[@]}"; do
  set -- $c
  n=$(median "$out/new.$1")
  o=$(median "$out/old.$1")
  ratio=$(awk -v n="$n" -v o="$o" 'BEGIN { if (n + 0 > 0 && o + 0 > 0) printf "%.2f", o / n; else print "-" }')
  printf '%-20s %12s %12s %10s\n' "$1" "$n" "$o" "$ratio"
done
for side in new old; do
  for c in "${cases[@]}"; do
    set -- $c
    grep -m1 failed "$out/$side.$1" | sed "s/^/$side: /" || true
  done
done
