# Shared by the end-to-end scripts: process cleanup, a deadline, a home of
# their own, condition waits and a private X display with a window manager.
# The sourcing script sets `work` (its temporary folder), `deadline` and
# `step`, and defines `fail`.

pids=()
# Every process a script starts carries this in its environment, and so does
# whatever those start (a session bus hands its environment on to the services
# it activates): cleanup finds them all. The deadline keeps ctest from killing
# the script before it has cleaned up.
tag="QUARN_E2E_TAG=$work"
# One grep over every environment: two processes per entry of /proc took a
# minute per scan on a loaded machine, and cleanup scans again until all are
# gone, which ran past ctest's time-out.
tagged() {
  local f
  for f in $(grep -lxzF -- "$tag" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}
    echo "${f%/environ}"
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
trap 'fail "no result within ${deadline} s (waiting for: $step)"' USR1
# The watchdog holds none of ctest's pipes (ctest waits for them to close), and
# its sleep carries the tag so cleanup ends it.
(exec </dev/null >/dev/null 2>&1; env "$tag" sleep "$deadline" && kill -USR1 $$) &
watchdog=$!

# Keeps the logs of a run that failed (the program's, the dev service's, the
# display's: every *.log of the work folder) in a folder of their own under
# $QUARN_E2E_OUT/logs, named by the check and the run, so that the next run
# overwrites nothing, and says where.
keep_logs() {
  [ -n "${QUARN_E2E_OUT:-}" ] || return 0
  local kept f
  kept="$QUARN_E2E_OUT/logs/$1-$(date +%Y%m%d-%H%M%S)-$$"
  mkdir -p "$kept" || return 0
  for f in "$work"/*.log; do
    [ -f "$f" ] && cp "$f" "$kept/"
  done
  echo "logs kept in $kept" >&2
}

# Points HOME, and the XDG folders that derive from it, at a folder of the
# script's own before anything starts: openbox keeps its log in ~/.cache and
# Mesa its shader cache, and the home of whoever runs the tests stays as it is.
use_home() {
  mkdir -p "$1"
  export HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_CACHE_HOME="$1/.cache" XDG_DATA_HOME="$1/.local/share" \
    XDG_STATE_HOME="$1/.local/state"
}

# Runs a command (a function or program) every 0.2 s until it succeeds or
# `seconds` have passed.
wait_until() {
  local seconds=$1 end
  shift
  end=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# Starts Xvfb with a screen of the given size (e.g. 1600x1000) and openbox on
# it, and exports DISPLAY once the window manager has taken the display.
start_display() {
  step="Xvfb"
  exec 5>"$work/display"
  env "$tag" Xvfb -displayfd 5 -screen 0 "$1x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 5>&-
  wait_until 60 test -s "$work/display" || fail "Xvfb did not start within 60 s: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"

  step="the display to answer"
  display_answers() { xprop -root >/dev/null 2>&1; }
  wait_until 60 display_answers || fail "the display $DISPLAY did not answer within 60 s"
  # A window manager that could not start is started again, up to three times.
  step="openbox"
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wm_up_or_gone() { wm_ready || ! kill -0 "$openbox" 2>/dev/null; }
  local attempt
  for attempt in 1 2 3; do
    env "$tag" openbox >>"$work/openbox.log" 2>&1 &
    openbox=$!
    pids+=($openbox)
    wait_until 60 wm_up_or_gone
    wm_ready && break
  done
  wm_ready || fail "openbox did not take the display: $(cat "$work/openbox.log")"
}
