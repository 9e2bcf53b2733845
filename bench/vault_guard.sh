#!/usr/bin/env bash
# vault_read and vault_write through the path guard, this build beside an
# earlier revision's, in alternating runs over one generated vault; prints the
# median time per operation of each side and the ratio of the two.
#   bench/vault_guard.sh [REVISION [ROUNDS]]
# REVISION defaults to QUARN_BENCH_BASE_REF (see bench/CMakeLists.txt).
# Cases: a note below 10, 200 and 1,999 folders, one beside 10,000 others,
# one whose name is 255 bytes, thousands of reads of a note at the top, one
# 10,000 folders deep through 34 links that each go up 16 or 17 folders, and
# starting a tree watch of the 1,999-deep tree and of 10,000 folders.
set -euo pipefail
cd "$(dirname "$0")/.."
revision=${1:-}
rounds=${2:-7}
build=${QUARN_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_GTK=OFF -DQUARN_BUILD_TESTS=ON \
  ${revision:+-DQUARN_BENCH_BASE_REF="$revision"} >/dev/null
revision=$(sed -n 's/^QUARN_BENCH_BASE_REF:STRING=//p' "$build/CMakeCache.txt")
cmake --build "$build" -j3 --target vault_guard_bench vault_guard_bench_base >"$build/bench-build.log" 2>&1 ||
  { cat "$build/bench-build.log"; exit 1; }
new="$build/bench/vault_guard_bench"
old="$build/bench/vault_guard_bench_base"
out=$(mktemp -d /tmp/quarn-guard-bench-XXXXXX)
vault="$out/v"
trap 'rm -rf "$out"' EXIT
mkdir "$vault"
"$new" --make "$vault"

# case and operations per run
cases=("read-shallow 5000" "read-d10 2000" "write-d10 200" "read-d200 500" "write-d200 100"
       "read-d1999 20" "write-d1999 20" "read-wide 2000" "write-wide 200" "read-long 2000"
       "write-long 200" "read-up16 5" "read-up17 5" "watch-d1999 3" "watch-tree 5")
run() {  # side case ops
  local bin=$new
  [ "$1" = old ] && bin=$old
  "$bin" --dir "$vault" --case "$2" --ops "$3" >>"$out/$1.$2"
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
printf '%-14s %12s %12s %10s\n' case new old old/new
for c in "${cases[@]}"; do
  set -- $c
  n=$(median "$out/new.$1")
  o=$(median "$out/old.$1")
  ratio=$(awk -v n="$n" -v o="$o" 'BEGIN { if (n + 0 > 0 && o + 0 > 0) printf "%.2f", o / n; else print "-" }')
  printf '%-14s %12s %12s %10s\n' "$1" "$n" "$o" "$ratio"
done
for side in new old; do
  for c in "${cases[@]}"; do
    set -- $c
    grep -m1 failed "$out/$side.$1" | sed "s/^/$side: /" || true
  done
done
