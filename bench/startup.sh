#!/usr/bin/env bash
# Start-up: from exec to the page's load event, for the program (built with
# its front end on the dev service) and for a bare WebKitGTK program loading
# the same page, on the same private display, in alternating runs. A first,
# unmeasured run of each primes the display, the disk cache and the engine's
# data folders.
#   bench/startup.sh [runs per side, default 15]
# QUARN_BUILD_DIR names a configured build to use (default build-bench,
# configured here as Release). QUARN_STARTUP_PROGRAM replaces the program's
# command line and QUARN_STARTUP_BASELINE the baseline's, e.g. to set two
# builds of the program against each other.
set -uo pipefail
runs=${1:-15}
root=$(cd "$(dirname "$0")/.." && pwd)

# Port 3000 private to this script where the system allows it.
if [ -z "${QUARN_E2E_IN_NETNS:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export QUARN_E2E_IN_NETNS=1
  exec unshare --net bash -c 'ip link set lo up 2>/dev/null || ip addr add 127.0.0.1/8 dev lo 2>/dev/null; exec "$0" "$@"' "$0" "$@"
fi

build=${QUARN_BUILD_DIR:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
cmake --build "$build" -j4 --target quarn-desktop-e2e dev-service bare_webview >"$build/startup-build.log" 2>&1 ||
  { tail -n 30 "$build/startup-build.log"; exit 1; }
app="$build/tests/e2e/quarn-desktop-e2e"
bare="$build/bench/bare_webview"
service="$build/tools/dev-service/dev-service"

deadline=$((runs * 2 * 60 + 300))
step="start"
work=$(mktemp -d /tmp/quarn-startup-XXXXXX)
fail() {
  echo "FAIL: $* (step: $step)" >&2
  exit 1
}
. "$root/tests/e2e/harness.sh"

use_home "$work/home"
start_display 1600x1000
step="the dev service"
env "$tag" "$service" --port 3000 --pages "$root/bench/pages" >"$work/service.log" 2>&1 &
pids+=($!)
wait_until 60 grep -q listening "$work/service.log" || fail "the dev service did not start"

# One session bus for every run, as a desktop session has; accessibility is
# left as a desktop has it.
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
step="the session bus"
eval "$(env "$tag" dbus-launch --sh-syntax)" || fail "cannot start a session bus"
pids+=($DBUS_SESSION_BUS_PID)

webkit_left() {
  local p
  for p in $(tagged); do grep -q '^WebKit' "/proc/$p/comm" 2>/dev/null && return 0; done
  return 1
}
no_webkit_left() { ! webkit_left; }
# One run: prints the milliseconds from exec to the page's load event.
measure() {
  local before after line at started pid
  before=$(grep -c '"check":"load"' "$work/service.log")
  started=$(date +%s%3N)
  env "$tag" "$@" >>"$work/programs.log" 2>&1 &
  pid=$!
  step="the load event of $1"
  loaded() { [ "$(grep -c '"check":"load"' "$work/service.log")" -gt "$before" ]; }
  wait_until 60 loaded || fail "no load event from $1 within 60 s: $(tail -n 20 "$work/programs.log")"
  line=$(grep '"check":"load"' "$work/service.log" | tail -n 1)
  at=$(echo "$line" | grep -o '"at":[0-9]*' | grep -o '[0-9]*$')
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  step="the web processes of $1 to end"
  wait_until 30 no_webkit_left || true
  echo "exec $started load $at $*" >>"$work/programs.log"
  echo $((at - started))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

url=http://localhost:3000/login
if [ -n "${QUARN_STARTUP_BASELINE:-}" ]; then
  read -r -a baseline <<<"$QUARN_STARTUP_BASELINE"
else
  baseline=("$bare" "$url")
fi
if [ -n "${QUARN_STARTUP_PROGRAM:-}" ]; then
  read -r -a program <<<"$QUARN_STARTUP_PROGRAM"
  app=$(command -v "${program[0]}" || echo "${program[0]}")
  set -- "${program[@]:1}"
  extra=("$@")
else
  extra=()
fi
measure "${baseline[@]}" >/dev/null
measure "$app" "${extra[@]}" >/dev/null
: >"$work/bare.ms"
: >"$work/app.ms"
for i in $(seq 1 "$runs"); do
  # Alternate which side goes first, so neither always follows the other.
  if [ $((i % 2)) -eq 1 ]; then
    measure "${baseline[@]}" >>"$work/bare.ms"
    measure "$app" "${extra[@]}" >>"$work/app.ms"
  else
    measure "$app" "${extra[@]}" >>"$work/app.ms"
    measure "${baseline[@]}" >>"$work/bare.ms"
  fi
done
b=$(median <"$work/bare.ms")
a=$(median <"$work/app.ms")
echo "bare WebKitGTK program: $(tr '\n' ' ' <"$work/bare.ms")"
echo "program:                $(tr '\n' ' ' <"$work/app.ms")"
echo "median exec to load event: program $a ms, bare program $b ms, ratio $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')x"
# The load drifts on a shared machine: the ratio within each pair of
# neighbouring runs is steadier than the ratio of the medians.
echo "median of the per-pair ratios: $(paste "$work/app.ms" "$work/bare.ms" | awk '{ printf "%.3f\n", $1 / $2 }' | median)x"
[ -n "${QUARN_STARTUP_LOG:-}" ] && cp "$work/programs.log" "$QUARN_STARTUP_LOG"
