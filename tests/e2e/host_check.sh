#!/usr/bin/env bash
# Runs host_check on a private X server with a window manager: one process
# holds Ctrl+Shift+Space, the other must find it taken and must see itself as
# the foreground program.
#
# Every wait is for a condition with a generous limit; the whole check has a
# deadline (QUARN_E2E_DEADLINE, seconds) below ctest's timeout.
set -uo pipefail
check=${1:?path to host_check}

deadline=${QUARN_E2E_DEADLINE:-200}
step="start"
work=$(mktemp -d /tmp/quarn-host-XXXXXX)
pids=()
# Everything started here carries the tag in its environment, and so does what
# those start (GTK may start a session bus found through the display).
tag="QUARN_E2E_TAG=$work"
tagged() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF -- "$tag" && echo "${p#/proc/}"
  done
}
cleanup() {
  local i left
  trap - USR1
  [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null; done
  left=$(tagged)
  if [ -n "$left" ]; then
    kill $left 2>/dev/null
    for _ in $(seq 1 50); do
      left=$(tagged)
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -n "$left" ] && kill -9 $left 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work"/*.log >&2 2>/dev/null; exit 1; }
trap 'fail "no result within ${deadline} s (waiting for: $step)"' USR1
# The watchdog holds none of ctest's pipes (ctest waits for them to close), and
# its sleep carries the tag so cleanup ends it.
(exec </dev/null >/dev/null 2>&1; env "$tag" sleep "$deadline" && kill -USR1 $$) &
watchdog=$!

# Runs a command every 0.2 s until it succeeds or `seconds` have passed.
wait_until() {
  local seconds=$1 end
  shift
  end=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
}

step="Xvfb"
exec 5>"$work/display"
env "$tag" Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
wait_until 60 test -s "$work/display" || fail "Xvfb did not start within 60 s"
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
export HOME="$work" XDG_RUNTIME_DIR="$work"
step="the display to answer"
display_answers() { xprop -root >/dev/null 2>&1; }
wait_until 60 display_answers || fail "the display $DISPLAY did not answer within 60 s"
# A window manager that could not start is started again, up to three times.
step="openbox"
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wm_up_or_gone() { wm_ready || ! kill -0 "$openbox" 2>/dev/null; }
for attempt in 1 2 3; do
  env "$tag" openbox >>"$work/openbox.log" 2>&1 &
  openbox=$!
  pids+=($openbox)
  wait_until 60 wm_up_or_gone
  wm_ready && break
done
wm_ready || fail "openbox did not take the display: $(cat "$work/openbox.log")"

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
  xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1" 2>/dev/null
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
