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

# Dialogs: Escape dismisses the first, Return takes the focused first button of
# the second, the picker gets a folder typed into its location field.
mkdir -p "$work/picked folder"
timeout 90 "$check" dialogs >"$work/dialogs.log" 2>&1 &
dialogs=$!
pids+=($dialogs)
wait_line() {
  for _ in $(seq 1 150); do grep -q "$1" "$work/dialogs.log" && return 0; sleep 0.2; done
  fail "no line '$1' from host_check dialogs"
}
press_in() {  # window title, keys...
  local title=$1 id
  shift
  id=$(xdotool search --sync --onlyvisible --name "$title" | head -1)
  [ -n "$id" ] || fail "no window named '$title'"
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  sleep 0.3
  xdotool "$@"
}
wait_line "dialog 0 shown"
press_in "Put Quarn away" key Escape
wait_line "answer 0"
wait_line "dialog 1 shown"
press_in "Put Quarn away" key Return
wait_line "answer 1"
wait_line "picker shown"
press_in "Choose a folder" key ctrl+l
sleep 0.3
xdotool type --delay 20 "$work/picked folder"
sleep 0.5
xdotool key Return
wait_line "picked"
wait "$dialogs" || fail "host_check dialogs failed: $(cat "$work/dialogs.log")"
grep -q "answer 0 (none)" "$work/dialogs.log" || fail "Escape did not dismiss: $(cat "$work/dialogs.log")"
grep -q "answer 1 Stay in the tray" "$work/dialogs.log" || fail "Return did not press the first button: $(cat "$work/dialogs.log")"
grep -q "picked $work/picked folder" "$work/dialogs.log" || fail "the picker did not answer the folder: $(cat "$work/dialogs.log")"
echo "ok: dialog answers and the folder picker"
