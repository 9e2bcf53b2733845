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
# case and operations per run
cases=("read-shallow 5000" "read-d10 2000" "write-d10 200" "read-d200 500" "write-d200 100"
       "read-d1999 20" "write-d1999 20" "read-wide 2000" "write-wide 200" "read-long 2000"
       "write-long 200" "read-up16 5" "read-up17 5" "watch-d1999 3" "watch-tree 5")
exec bench/alternate_runs.sh vault_guard_bench "$revision" "$rounds" "${cases[@]}"
