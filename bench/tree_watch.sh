#!/usr/bin/env bash
# Builds the tree watcher's benchmark twice, against this tree's watcher and
# against that of QUARN_BENCH_BASE_REF (see bench/CMakeLists.txt; taken from
# git into the build folder), and runs both in one run, in turn: starting a
# watch of chains of 2,000 and 20,000 folders, folder renames out of and
# back into watched vaults of 1,000 and 10,000 folders (--big adds 100,000),
# and one forced queue overflow in vaults of 16,000, 20,000 and 40,000 folders.
#   bench/tree_watch.sh [driver options, e.g. --renames --big --rounds 7, --overflow --seconds 5,
#                        or --start --chains 2000,20000 --start-sizes 10000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUARN_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_GTK=OFF -DQUARN_BUILD_TESTS=ON \
  ${QUARN_BENCH_BASE_REF:+-DQUARN_BENCH_BASE_REF="$QUARN_BENCH_BASE_REF"} >/dev/null
cmake --build "$build" -j4 --target tree_watch_bench tree_watch_bench_base >"$build/bench-build.log" 2>&1 ||
  { cat "$build/bench-build.log"; exit 1; }
exec "$build/bench/tree_watch_bench" --base "$build/bench/tree_watch_bench_base" "$@"
