#!/usr/bin/env bash
# Builds the vault listing benchmark and runs it over a generated 20,000-note
# vault, against `find ... | xargs -0 sha256sum` measured in the same run.
#   bench/vault_list.sh [driver options, e.g. --rounds 9 --threads 4, or --again --notes 200000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUARN_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_GTK=OFF -DQUARN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j4 --target vault_list_bench >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
exec "$build/bench/vault_list_bench" "$@"
