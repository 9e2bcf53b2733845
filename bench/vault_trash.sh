#!/usr/bin/env bash
# vault_trash and vault_restore, this build beside an earlier revision's, in
# alternating runs over generated vaults; prints the median time per
# operation of each side and the ratio of the two.
#   bench/vault_trash.sh [REVISION [ROUNDS]]
# REVISION defaults to QUARN_BENCH_BASE_REF (see bench/CMakeLists.txt).
# Cases: trashing a note, and putting back the oldest (every manifest read)
# and the newest of 200, 2,000 and 20,000 trashed notes, the newest also where
# a note stands now (moved into the trash first).
set -euo pipefail
cd "$(dirname "$0")/.."
cases=("trash 300" "restore-newest-200 300" "restore-oldest-200 100" "restore-newest-2000 100"
       "restore-oldest-2000 20" "restore-newest-20000 20" "restore-oldest-20000 5"
       "restore-over-note-200 300" "restore-over-note-2000 50" "restore-over-note-20000 10")
exec bench/alternate_runs.sh vault_trash_bench "${1:-}" "${2:-7}" "${cases[@]}"
