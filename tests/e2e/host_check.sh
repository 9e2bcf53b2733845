#!/usr/bin/env bash
# Runs host_check on a private X server with a window manager: one process
# holds Ctrl+Shift+Space, the other must find it taken and must see itself as
# the foreground program.
set -uo pipefail
check=${1:?path to host_check}
work=$(mktemp -d /tmp/quarn-host-XXXXXX)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work"/*.log >&2 2>/dev/null; exit 1; }

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
export HOME="$work" XDG_RUNTIME_DIR="$work"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

"$check" hold >"$work/hold.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q held "$work/hold.log" && break; sleep 0.1; done
grep -q held "$work/hold.log" || fail "the holder did not register the shortcut"

timeout 60 "$check" probe || fail "host_check probe failed"
