#!/usr/bin/env bash
# One end-to-end scenario: the real program under Xvfb + openbox with its own
# session bus, against the dev service on 127.0.0.1:3000.
#
#   e2e.sh SCENARIO   (page_channel | shortcut | tray_quit | pick_folder | overlay | close_request | screenshot)
#
# Needs QUARN_E2E_APP (the program built against http://localhost:3000/),
# QUARN_E2E_SERVICE (dev-service), QUARN_E2E_PAGES and QUARN_E2E_OUT.
# Where the system allows it, the scenario runs in a network namespace of its
# own, so port 3000 is private to it and nothing leaves the machine.
set -uo pipefail

scenario=${1:?scenario}
: "${QUARN_E2E_APP:?}" "${QUARN_E2E_SERVICE:?}" "${QUARN_E2E_PAGES:?}" "${QUARN_E2E_OUT:?}"

if [ -z "${QUARN_E2E_IN_NETNS:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export QUARN_E2E_IN_NETNS=1
  exec unshare --net bash -c 'ip link set lo up 2>/dev/null || ip addr add 127.0.0.1/8 dev lo 2>/dev/null; exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/quarn-e2e-XXXXXX)
pids=()
fail() {
  echo "FAIL [$scenario]: $*" >&2
  for f in app.log service.log; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; }
  done
  exit 1
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

# Waits until the dev service has received a report matching the pattern.
wait_report() {
  local pattern=$1 timeout=${2:-60} waited=0
  while ! grep -q -- "$pattern" "$work/service.log" 2>/dev/null; do
    sleep 0.2
    waited=$((waited + 1))
    [ $waited -ge $((timeout * 5)) ] && return 1
    if [ -n "${app_pid:-}" ] && ! kill -0 "$app_pid" 2>/dev/null; then return 1; fi
  done
}

expect_ok() {
  local check=$1 timeout=${2:-30}
  wait_report "\"check\":\"$check\"" "$timeout" || fail "no report for the check '$check'"
  grep -q -- "\"check\":\"$check\",\"ok\":true" "$work/service.log" ||
    fail "check '$check' failed: $(grep -- "\"check\":\"$check\"" "$work/service.log" | head -1)"
  echo "ok: $check"
}

# --- display, window manager, service, program
mkdir -p "$work/home" "$work/run" "$work/pages"
chmod 700 "$work/run"
cp -r "$QUARN_E2E_PAGES"/. "$work/pages/"
case "$scenario" in
  page_channel)
    echo '{"navigateRemote":true}' >"$work/pages/scenario.json"
    export QUARN_E2E_OTHER_WINDOW=http://localhost:3000/other
    ;;
  tray_quit) echo '{"hideSelf":true}' >"$work/pages/scenario.json" ;;
  overlay) echo '{"openOverlay":true}' >"$work/pages/scenario.json" ;;
  close_request) echo '{"closeRequests":true}' >"$work/pages/scenario.json" ;;
  pick_folder)
    mkdir -p "$work/notes folder"
    printf '{"pickFolder":"%s"}' "$work/notes folder" >"$work/pages/scenario.json"
    ;;
  *) echo '{}' >"$work/pages/scenario.json" ;;
esac

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

"$QUARN_E2E_SERVICE" --port 3000 --pages "$work/pages" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q listening "$work/service.log" && break; sleep 0.1; done
grep -q listening "$work/service.log" || fail "the dev service did not start"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
unset DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1  # no accessibility bus to start
started=$(now_ms)
dbus-run-session -- bash -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0/bus"; echo $$ >"$0/app.pid"; exec "$1"' \
  "$work" "$QUARN_E2E_APP" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

wait_report '"check":"loaded"' 90 || fail "the page never reported that it loaded"
# The page's own clock when its script began (same machine, same clock).
loaded=$(grep -o -- '"check":"page-start","ok":true,"detail":[0-9]*' "$work/service.log" | head -1 | grep -o '[0-9]*$')
export DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus")
program_pid=$(cat "$work/app.pid")

# Finds the bus name that carries our tray menu.
tray_bus_name() {
  local name
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$name" --object-path /org/ayatana/NotificationItem/quarn/Menu \
         2>/dev/null | grep -q com.canonical.dbusmenu; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

case "$scenario" in
  page_channel)
    for check in roundtrip command-roundtrip command-error unlisten error-string refused-unknown host-command-unavailable opener-refuses-files page-dialogs-silent window-is-visible \
                 iframe-refused window-refused remote-refused; do
      expect_ok "$check"
    done
    ;;
  shortcut)
    sleep 1
    xdotool keydown ctrl+shift+space
    sleep 0.8  # long enough for the key to repeat: repeats must not be reported
    xdotool keyup ctrl+shift+space
    expect_ok hotkey-pressed 15
    expect_ok hotkey-released 15
    sleep 0.5
    presses=$(grep -c '"check":"hotkey-pressed"' "$work/service.log")
    [ "$presses" -eq 1 ] || fail "expected one press event, got $presses"
    grep -q "global key unavailable" "$work/app.log" && fail "the shortcut was not registered"
    ;;
  tray_quit)
    bus=""
    for _ in $(seq 1 50); do bus=$(tray_bus_name) && break; sleep 0.2; done
    [ -n "$bus" ] || fail "no tray menu on the session bus"
    layout=$(gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/quarn/Menu \
               --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')
    echo "layout: $layout"
    echo "$layout" | grep -q "Open Quarn" || fail "the tray menu lacks 'Open Quarn': $layout"
    echo "$layout" | grep -q "Close Quarn" || fail "the tray menu lacks 'Close Quarn': $layout"
    # "Open Quarn" comes first.
    [ "$(echo "$layout" | grep -o "Open Quarn\|Close Quarn" | head -1)" = "Open Quarn" ] ||
      fail "the tray menu order is wrong: $layout"
    item_id() { echo "$layout" | grep -o "([0-9]*, {[^}]*'label': <'$1'>" | grep -o "^([0-9]*" | tr -d '('; }
    open_id=$(item_id "Open Quarn")
    close_id=$(item_id "Close Quarn")
    [ -n "$open_id" ] && [ -n "$close_id" ] || fail "cannot find the item ids in $layout"

    # The page hid its window; "Open Quarn" brings it back.
    expect_ok hidden 30
    xdotool search --onlyvisible --name '^Quarn' >/dev/null && fail "the main window is still on screen after hiding"
    gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/quarn/Menu \
      --method com.canonical.dbusmenu.Event -- "$open_id" clicked '<int32 0>' 0 >/dev/null ||
      fail "clicking 'Open Quarn' over D-Bus failed"
    expect_ok tray-open-shows 30
    for _ in $(seq 1 50); do xdotool search --onlyvisible --name '^Quarn' >/dev/null && break; sleep 0.2; done
    xdotool search --onlyvisible --name '^Quarn' >/dev/null || fail "the main window did not come back on screen"
    gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/quarn/Menu \
      --method com.canonical.dbusmenu.Event -- "$close_id" clicked '<int32 0>' 0 >"$work/click.log" 2>&1 ||
      echo "note: the click's reply was lost (the program may end before it answers): $(cat "$work/click.log")"
    for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$app_pid" 2>/dev/null && fail "the program still runs 10 s after 'Close Quarn'"
    wait "$app_pid"
    code=$?
    [ "$code" -eq 0 ] || fail "the program ended with exit code $code, expected 0"
    echo "ok: exit code 0 after 'Close Quarn'"
    ;;
  pick_folder)
    picker=""
    for _ in $(seq 1 100); do
      picker=$(xdotool search --onlyvisible --name "Choose a folder" | head -1) && [ -n "$picker" ] && break
      sleep 0.2
    done
    [ -n "$picker" ] || fail "the folder picker did not appear"
    xdotool windowactivate --sync "$picker" 2>/dev/null || xdotool windowfocus --sync "$picker"
    sleep 0.3
    xdotool key ctrl+l
    sleep 0.3
    xdotool type --delay 20 "$work/notes folder"
    sleep 0.5
    xdotool key Return
    expect_ok pick-folder 30
    ;;
  overlay)
    expect_ok overlay-refused 30
    expect_ok overlay-open 30
    expect_ok overlay-loaded 30
    # The main window and the overlay, both on screen.
    shown=0
    for _ in $(seq 1 50); do
      shown=$(xdotool search --onlyvisible --name '^Quarn$' 2>/dev/null | wc -l)
      [ "$shown" -ge 2 ] && break
      sleep 0.2
    done
    [ "$shown" -ge 2 ] || fail "expected the main window and the overlay on screen, found $shown window(s)"
    echo "ok: overlay on screen"
    ;;
  close_request)
    expect_ok close-vetoed 30
    dialog=""
    for _ in $(seq 1 50); do
      dialog=$(xdotool search --onlyvisible --name '^Put Quarn away$' 2>/dev/null | head -1) && [ -n "$dialog" ] && break
      sleep 0.2
    done
    [ -n "$dialog" ] || fail "the close dialog did not appear"
    echo "ok: close dialog on screen"
    expect_ok close-choice-needed 30
    [ "$(xdotool search --onlyvisible --name '^Put Quarn away$' 2>/dev/null | wc -l)" -eq 1 ] ||
      fail "a second close dialog appeared"
    expect_ok close-decide-tray 30
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
    ;;
  screenshot)
    sleep 1
    shot="$QUARN_E2E_OUT/e2e-main-window.png"
    mkdir -p "$QUARN_E2E_OUT"
    import -window root "$shot" 2>/dev/null || fail "cannot take a screenshot"
    colours=$(convert "$shot" -format '%k' info:)
    [ "$colours" -gt 20 ] || fail "the screenshot is blank ($colours colours): $shot"
    # The page's heading colour (#f7aa34) must be on screen.
    heading=$(convert "$shot" -fill black +opaque '#f7aa34' -fill white -opaque '#f7aa34' -format '%[fx:mean]' info:)
    awk -v m="$heading" 'BEGIN { exit !(m > 0.005) }' || fail "the page is not on screen (heading share $heading): $shot"
    echo "ok: screenshot $shot has $colours colours"
    rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
    total=$(rss "$program_pid")
    for child in $(pgrep -P "$program_pid"); do total=$((total + $(rss "$child"))); done
    echo "metric: $(grep -o '"check":"channel-latency".*' "$work/service.log" | head -1)"
    echo "metric: start to page script running $((loaded - started)) ms"
    anon=$(awk '/^RssAnon/ { print $2 }' "/proc/$program_pid/status")
    echo "metric: program RSS $(rss "$program_pid") kB (anonymous $anon kB), with its web processes $total kB"
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
exit 0
