#!/usr/bin/env bash
# Page calls in the real program under Xvfb, against the dev service, over a
# generated vault (20,000 notes of about 4 KiB):
#  - a cheap call (vault_read of one note; activity_status) alone, and while
#    a listing of the whole vault runs;
#  - a listing as the page sees it, against the dispatcher's own time for the
#    same call (QUARN_COMMAND_TIMES), from arrival to its answer as JSON text.
# Both sides alternate within each round; the figures are medians.
#   bench/page_calls.sh [NOTES [ROUNDS]]   (QUARN_BENCH_APP=PATH runs another build)
set -uo pipefail

# Port 3000 private to this run where the system allows it.
if [ -z "${QUARN_BENCH_IN_NETNS:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export QUARN_BENCH_IN_NETNS=1
  exec unshare --net bash -c 'ip link set lo up 2>/dev/null || ip addr add 127.0.0.1/8 dev lo 2>/dev/null; exec "$0" "$@"' "$0" "$@"
fi

notes=${1:-20000}
rounds=${2:-15}
cd "$(dirname "$0")/.."
build=${QUARN_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" -j4 --target quarn-desktop-e2e dev-service vault_list_bench >"$build/page-bench-build.log" 2>&1 ||
  { tail -n 30 "$build/page-bench-build.log"; exit 1; }

work=$(mktemp -d /tmp/quarn-bench-XXXXXX)
deadline=1800
step="start"
fail() {
  echo "FAIL: $* (waiting for: $step)" >&2
  for f in app.log service.log; do [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 20 "$work/$f" >&2; }; done
  exit 1
}
. tests/e2e/harness.sh

step="the vault"
"$build/bench/vault_list_bench" --dir "$work/vault" --notes "$notes" --rounds 1 >/dev/null || fail "cannot make the vault"
mkdir -p "$work/pages" "$work/home" "$work/run"
chmod 700 "$work/run"
cp bench/page_calls/login.html "$work/pages/"
printf '{"root":"%s","note":"area-0/topic-0/sub-0/note-0.md","rounds":%d}\n' "$work/vault" "$rounds" >"$work/pages/scenario.json"

use_home "$work/home"
start_display 1280x800
step="the dev service"
env "$tag" "$build/tools/dev-service/dev-service" --port 3000 --pages "$work/pages" >"$work/service.log" 2>&1 &
pids+=($!)
wait_until 60 grep -q listening "$work/service.log" || fail "the dev service did not start"

export XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS
# QUARN_BENCH_APP: another build of the program, to compare two builds.
env "$tag" QUARN_COMMAND_TIMES=1 dbus-run-session -- "${QUARN_BENCH_APP:-$build/tests/e2e/quarn-desktop-e2e}" \
  >"$work/app.log" 2>&1 &
pids+=($!)
step="the page's samples"
finished() { grep -q '"check":"done"\|"check":"error"' "$work/service.log"; }
wait_until "$deadline" finished || fail "no samples"
grep -q '"check":"error"' "$work/service.log" && fail "$(grep '"check":"error"' "$work/service.log")"

# One sample per line: name value.
samples=$(grep -o '"check":"samples".*' "$work/service.log" | grep -o '"[a-zA-Z]*":[0-9a-z.e+-]*' | tr -d '"' | tr ':' ' ')
# The dispatcher's times for every listing, in order: the warm-up, then per
# round the listing timed alone and the one the cheap calls ran beside.
dispatched=$(grep -o 'command vault_list answered in [0-9.]*' "$work/app.log" | awk '{ print $5 }' |
  awk 'NR > 1 && NR % 2 == 0')
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
of() { echo "$samples" | awk -v k="$1" '$1 == k { print $2 }'; }
count=$(of notes | head -1)
read_alone=$(of readAlone | median)
read_during=$(of readDuring | median)
status_alone=$(of statusAlone | median)
status_during=$(of statusDuring | median)
seen=$(of listSeen | median)
own=$(echo "$dispatched" | median)
read_own=$(grep -o 'command vault_read answered in [0-9.]*' "$work/app.log" | awk '{ print $5 }' | median)
status_own=$(grep -o 'command activity_status answered in [0-9.]*' "$work/app.log" | awk '{ print $5 }' | median)
# Ratios per round, then their median.
ratios=$(paste <(of listSeen) <(echo "$dispatched") | awk 'NF == 2 && $2 > 0 { print $1 / $2 }' | median)
printf 'notes listed: %s, rounds: %s (medians, ms)\n' "$count" "$rounds"
printf 'vault_read      alone %8.3f  during a listing %8.3f  ratio %.2f (goal <= 2)\n' "$read_alone" "$read_during" \
  "$(awk -v a="$read_during" -v b="$read_alone" 'BEGIN { print a / b }')"
printf 'activity_status alone %8.3f  during a listing %8.3f  ratio %.2f (goal <= 2)\n' "$status_alone" "$status_during" \
  "$(awk -v a="$status_during" -v b="$status_alone" 'BEGIN { print a / b }')"
printf 'vault_list      page-seen %8.1f  dispatcher %8.1f  ratio %.2f (median of per-round ratios; goal <= 1.3)\n' \
  "$seen" "$own" "$ratios"
printf 'dispatcher time of every vault_read %.3f ms, activity_status %.3f ms\n' "$read_own" "$status_own"
printf 'JSON.parse of the answer text in the page alone: %.1f ms (%s bytes); cheap calls overlapped the listing in %s of %s rounds\n' \
  "$(of parse | median)" "$(of bytes | head -1)" "$(echo "$samples" | grep -c '^overlapped true')" "$rounds"
