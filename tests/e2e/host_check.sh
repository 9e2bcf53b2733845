#!/usr/bin/env bash
# Runs host_check on a private X server with a window manager: one process
# holds Ctrl+Shift+Space, the other must find it taken and must see itself as
# the foreground program. The tray's icon folder must be on the icon search
# path once when the tray library falls back to a status icon.
#
# Every wait is for a condition with a generous limit; the whole check has a
# deadline (QUARN_E2E_DEADLINE, seconds) below ctest's timeout.
set -uo pipefail
check=${1:?path to host_check}

deadline=${QUARN_E2E_DEADLINE:-200}
step="start"
work=$(mktemp -d /tmp/quarn-host-XXXXXX)
fail() {
  echo "FAIL: $*" >&2
  cat "$work"/*.log >&2 2>/dev/null
  keep_logs host_facilities
  exit 1
}
. "$(dirname "$0")/harness.sh"

use_home "$work"
export NO_AT_BRIDGE=1 XDG_RUNTIME_DIR="$work"
start_display 1280x800

step="host_check tray"
# A session bus of its own without a tray host: the tray library falls back.
env "$tag" timeout 90 dbus-run-session -- "$check" tray || fail "host_check tray failed"

step="the holder of the shortcut"
env "$tag" "$check" hold >"$work/hold.log" 2>&1 &
pids+=($!)
wait_until 60 grep -q held "$work/hold.log" || fail "the holder did not register the shortcut within 60 s"

step="host_check probe"
env "$tag" timeout 90 "$check" probe || fail "host_check probe failed"

# Dialogs: Escape dismisses the first, Return takes the focused first button of
# the second, the picker gets a folder typed into its location field.
mkdir -p "$work/picked folder"
env "$tag" timeout 180 "$check" dialogs >"$work/dialogs.log" 2>&1 &
dialogs=$!
pids+=($dialogs)
wait_line() {
  step="the line '$1' from host_check dialogs"
  wait_until 60 grep -q "$1" "$work/dialogs.log" || fail "no line '$1' from host_check dialogs within 60 s"
}
find_window() {  # title -> the id of a window on screen with that title
  local id end
  end=$(($(date +%s) + 60))
  until id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) && [ -n "$id" ]; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
  echo "$id"
}
focus_window() {
  # --sync waits without end for a window that never becomes active, and
  # a script in a foreground command hears its deadline only afterwards.
  timeout 20 xdotool windowactivate --sync "$1" 2>/dev/null || timeout 20 xdotool windowfocus --sync "$1" 2>/dev/null
  wait_until 10 bash -c '[ "$(xdotool getwindowfocus 2>/dev/null)" = "$0" ]' "$1" || true
  sleep 0.3
}
still_up() { xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -qx "$2"; }
# Presses keys in the window with this title until `line` appears. A key that
# a busy machine lost is pressed again, but only while the same window is up.
answer_in() {  # title, expected line, xdotool arguments...
  local title=$1 line=$2 id attempt
  shift 2
  step="the window '$title'"
  id=$(find_window "$title") || fail "no window named '$title' within 60 s"
  for attempt in 1 2 3; do
    focus_window "$id"
    "$@"
    step="the line '$line' (attempt $attempt)"
    wait_until 15 grep -q "$line" "$work/dialogs.log" && return 0
    still_up "$title" "$id" || break
  done
  wait_line "$line"
}
type_folder() {
  xdotool key ctrl+l
  sleep 0.5
  xdotool key ctrl+a
  xdotool type --delay 30 "$work/picked folder"
  sleep 0.5
  xdotool key Return
}
wait_line "dialog 0 shown"
answer_in "Put Quarn away" "answer 0" xdotool key Escape
wait_line "dialog 1 shown"
answer_in "Put Quarn away" "answer 1" xdotool key Return
wait_line "picker shown"
answer_in "Choose a folder" "picked" type_folder
step="host_check dialogs to end"
wait "$dialogs" || fail "host_check dialogs failed: $(cat "$work/dialogs.log")"
grep -q "answer 0 (none)" "$work/dialogs.log" || fail "Escape did not dismiss: $(cat "$work/dialogs.log")"
grep -q "answer 1 Stay in the tray" "$work/dialogs.log" || fail "Return did not press the first button: $(cat "$work/dialogs.log")"
grep -q "picked $work/picked folder" "$work/dialogs.log" || fail "the picker did not answer the folder: $(cat "$work/dialogs.log")"
echo "ok: dialog answers and the folder picker"
