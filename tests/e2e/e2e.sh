#!/usr/bin/env bash
# One end-to-end scenario: the real program under Xvfb + openbox with its own
# session bus, against the dev service on 127.0.0.1:3000.
#
#   e2e.sh SCENARIO   (page_channel | shortcut | tray_quit | pick_folder | overlay | close_request | runner |
#                      installed_runner | screenshot | persist | hung_keyring)
#
# Needs QUARN_E2E_APP (the program built against http://localhost:3000/),
# QUARN_E2E_SERVICE (dev-service), QUARN_E2E_PAGES and QUARN_E2E_OUT;
# installed_runner also QUARN_E2E_BUILD (the build folder to install from).
#
# Every wait is for a condition, with a generous limit for a loaded machine;
# the whole scenario has a deadline (QUARN_E2E_DEADLINE, seconds) below
# ctest's timeout, so a stuck step is named in the failure and cleaned up. A
# failed run keeps its logs under $QUARN_E2E_OUT/logs and names the folder.
set -uo pipefail

scenario=${1:?scenario}
: "${QUARN_E2E_APP:?}" "${QUARN_E2E_SERVICE:?}" "${QUARN_E2E_PAGES:?}" "${QUARN_E2E_OUT:?}"

# Where the system allows it, the scenario runs in a network namespace of its
# own, so port 3000 is private to it and nothing leaves the machine. (Not a
# process namespace: Xvfb judges another server's display lock by its pid, and
# pids of another namespace would let two servers take one display.)
if [ -z "${QUARN_E2E_IN_NETNS:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export QUARN_E2E_IN_NETNS=1
  exec unshare --net bash -c 'ip link set lo up 2>/dev/null || ip addr add 127.0.0.1/8 dev lo 2>/dev/null; exec "$0" "$@"' "$0" "$@"
fi

deadline=${QUARN_E2E_DEADLINE:-200}
step="start"
work=$(mktemp -d /tmp/quarn-e2e-XXXXXX)
fail() {
  echo "FAIL [$scenario]: $*" >&2
  for f in app.log service.log xvfb.log openbox.log; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; }
  done
  keep_logs "$scenario"
  exit 1
}
. "$(dirname "$0")/harness.sh"
# The program's home, and that of the display and the tools around it.
use_home "$work/home"

now_ms() { date +%s%3N; }

app_alive() { [ -z "${app_pid:-}" ] || kill -0 "$app_pid" 2>/dev/null; }

# Waits until the dev service has received a report matching the pattern.
# Gives up early when the program has ended.
wait_report() {
  local pattern=$1 timeout=${2:-90} end
  step="a report matching $pattern"
  end=$(($(date +%s) + timeout))
  until grep -q -- "$pattern" "$work/service.log" 2>/dev/null; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    app_alive || return 1
    sleep 0.2
  done
}

expect_ok() {
  local check=$1 timeout=${2:-90}
  wait_report "\"check\":\"$check\"" "$timeout" ||
    fail "no report for the check '$check' within ${timeout} s$(app_alive || echo ' (the program has ended)')"
  grep -q -- "\"check\":\"$check\",\"ok\":true" "$work/service.log" ||
    fail "check '$check' failed: $(grep -- "\"check\":\"$check\"" "$work/service.log" | head -1)"
  echo "ok: $check"
}

# The program ends within 60 s of `what` with exit code 0 and leaves nothing
# in the temporary folder.
expect_clean_exit() {
  local what=$1 code left_in_tmp
  step="the program to end after $what"
  program_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
  wait_until 60 program_ended || fail "the program still runs 60 s after $what"
  wait "$app_pid"
  code=$?
  [ "$code" -eq 0 ] || fail "the program ended with exit code $code, expected 0"
  echo "ok: exit code 0 after $what"
  left_in_tmp=$(ls -A "$TMPDIR")
  [ -z "$left_in_tmp" ] || fail "the program left this in the temporary folder: $left_in_tmp"
  echo "ok: nothing left in the temporary folder"
}

main_window_on_screen() { xdotool search --onlyvisible --name '^Quarn' >/dev/null 2>&1; }
main_window_off_screen() { ! main_window_on_screen; }

# --- display, window manager, service, program
service_args=()
mkdir -p "$work/home" "$work/run" "$work/pages" "$work/tmp"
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
  runner | installed_runner)
    echo '{"runner":true}' >"$work/pages/scenario.json"
    # The runner's settings, off until the page starts it; its key goes to a
    # keyring of the session's own. A fake codex does the job in the project.
    mkdir -p "$work/home/.quarn" "$work/project" "$work/bin"
    printf '{"url":"http://localhost:3000/","token":"dev-key","deskRunner":"codex","workspace":"%s","worktree":false}' \
      "$work/project" >"$work/home/.quarn/agent.json"
    cp "$(dirname "$0")/../../tools/dev-service/fake-codex" "$work/bin/codex"
    chmod 755 "$work/bin/codex"
    export PATH="$work/bin:$PATH" QUARN_E2E_KEYRING=1
    service_args=(--job "Tidy the README" --job-kind codex)
    ;;
  persist) echo '{"persistSet":true}' >"$work/pages/scenario.json" ;;
  hung_keyring)
    # Settings that turn the runner on and leave its key to the keyring.
    mkdir -p "$work/home/.quarn"
    echo '{"enabled":true,"url":"http://127.0.0.1:3000/"}' >"$work/home/.quarn/agent.json"
    echo '{"hungKeyring":true}' >"$work/pages/scenario.json"
    ;;
  pick_folder)
    mkdir -p "$work/notes folder"
    printf '{"pickFolder":"%s"}' "$work/notes folder" >"$work/pages/scenario.json"
    ;;
  *) echo '{}' >"$work/pages/scenario.json" ;;
esac

if [ "$scenario" = installed_runner ]; then
  # The runner of an installed program finds its supervisor where the
  # install put it. The installed program is built for the real service, so
  # its copy built for the dev service goes beside it.
  step="the install"
  cmake --install "${QUARN_E2E_BUILD:?}" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(tail -n 20 "$work/install.log")"
  for f in bin/quarn-desktop libexec/quarn-desktop/quarn-agent-supervisor; do
    [ -x "$work/prefix/$f" ] || fail "the install lacks $f: $(cd "$work/prefix" && find . -type f)"
  done
  cp "$QUARN_E2E_APP" "$work/prefix/bin/"
  QUARN_E2E_APP="$work/prefix/bin/$(basename "$QUARN_E2E_APP")"
  unset QUARN_AGENT_SUPERVISOR
fi

start_display 1600x1000

step="the dev service"
env "$tag" "$QUARN_E2E_SERVICE" --port 3000 --pages "$work/pages" "${service_args[@]}" >"$work/service.log" 2>&1 &
pids+=($!)
wait_until 60 grep -q listening "$work/service.log" ||
  fail "the dev service did not start within 60 s: $(cat "$work/service.log")"

export XDG_RUNTIME_DIR="$work/run"
unset DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1  # no accessibility bus to start
# Whatever the program leaves in the temporary folder stays in sight here.
export TMPDIR="$work/tmp"
# The hung keyring: a secret service that owns its name and never answers
# runs on the session bus before the program starts.
secrets=""
[ "$scenario" = hung_keyring ] && secrets=${QUARN_E2E_SILENT_SECRETS:?}
# Starts the program (or the given link to it) on a session bus of its own.
# With QUARN_E2E_KEYRING the session gets a GNOME Keyring of its own,
# unlocked without a prompt.
start_program() {
  started=$(now_ms)
  env "$tag" dbus-run-session -- bash -c \
    'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0/bus"
     if [ -n "$2" ]; then
       "$2" >"$0/secrets.log" 2>&1 &
       for _ in $(seq 1 600); do grep -q owned "$0/secrets.log" && break; sleep 0.1; done
       grep -q owned "$0/secrets.log" || { echo "the silent secret service did not start" >&2; exit 1; }
     fi
     if [ -n "${QUARN_E2E_KEYRING:-}" ]; then
       printf %s quarn-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
       gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
     fi
     echo $$ >"$0/app.pid"; exec "$1"' \
    "$work" "${1:-$QUARN_E2E_APP}" "$secrets" >>"$work/app.log" 2>&1 &
  app_pid=$!
  pids+=($app_pid)
}
start_program

wait_report '"check":"loaded"' 120 ||
  fail "the page did not report that it loaded within 120 s$(app_alive || echo ' (the program has ended)')"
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

# The folder picker's location field, given the whole path; true once the
# page reports the answer. Keys that a busy machine delivers before the field
# is ready are lost, so the typing is repeated while the picker is still up.
picker_window() { xdotool search --onlyvisible --name "Choose a folder" 2>/dev/null | head -1; }
type_into_picker() {
  local picker
  picker=$(picker_window)
  [ -n "$picker" ] || return 1
  # --sync waits without end for a window that never becomes active.
  timeout 20 xdotool windowactivate --sync "$picker" 2>/dev/null || timeout 20 xdotool windowfocus --sync "$picker" 2>/dev/null
  wait_until 10 bash -c '[ "$(xdotool getwindowfocus 2>/dev/null)" = "$0" ]' "$picker" || true
  xdotool key ctrl+l
  sleep 0.5
  xdotool key ctrl+a
  xdotool type --delay 30 "$work/notes folder"
  sleep 0.5
  xdotool key Return
}

case "$scenario" in
  page_channel)
    for check in roundtrip command-roundtrip command-error unlisten error-string refused-unknown host-command-unavailable opener-refuses-files page-dialogs-silent bridge-sealed window-is-visible \
                 iframe-refused window-refused remote-refused; do
      expect_ok "$check"
    done
    ;;
  shortcut)
    # The page listens before it reports "loaded", and the key is grabbed
    # before the page loads.
    step="the shortcut"
    xdotool keydown ctrl+shift+space
    sleep 0.8  # long enough for the key to repeat: repeats must not be reported
    xdotool keyup ctrl+shift+space
    expect_ok hotkey-pressed
    expect_ok hotkey-released
    sleep 0.5
    presses=$(grep -c '"check":"hotkey-pressed"' "$work/service.log")
    [ "$presses" -eq 1 ] || fail "expected one press event, got $presses"
    grep -q "global key unavailable" "$work/app.log" && fail "the shortcut was not registered"
    ;;
  tray_quit)
    step="the tray menu on the session bus"
    bus=""
    find_tray() { bus=$(tray_bus_name); }
    wait_until 60 find_tray || fail "no tray menu on the session bus within 60 s"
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

    # The page hid its window; "Open Quarn" brings it back. The page hears
    # "hidden" as soon as the request is made; the X server unmaps a little later.
    expect_ok hidden
    step="the main window to leave the screen"
    wait_until 60 main_window_off_screen || fail "the main window is still on screen 60 s after hiding"
    gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/quarn/Menu \
      --method com.canonical.dbusmenu.Event -- "$open_id" clicked '<int32 0>' 0 >/dev/null ||
      fail "clicking 'Open Quarn' over D-Bus failed"
    expect_ok tray-open-shows
    step="the main window to come back"
    wait_until 60 main_window_on_screen || fail "the main window did not come back on screen within 60 s"
    gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/quarn/Menu \
      --method com.canonical.dbusmenu.Event -- "$close_id" clicked '<int32 0>' 0 >"$work/click.log" 2>&1 ||
      echo "note: the click's reply was lost (the program may end before it answers): $(cat "$work/click.log")"
    expect_clean_exit "'Close Quarn'"
    ;;
  persist)
    # The page signs in and quits; started again under another name with the
    # same HOME, it finds its sign-in.
    expect_ok persist-set
    expect_clean_exit "close_decide quit"

    echo '{"persistCheck":true}' >"$work/pages/scenario.json"
    mkdir -p "$work/bin"
    ln -s "$QUARN_E2E_APP" "$work/bin/another-name"
    start_program "$work/bin/another-name"
    expect_ok persist-check 120
    data="$HOME/.local/share" cache="$HOME/.cache"
    [ -s "$data/app.quarn.desktop/cookies.sqlite" ] || fail "no cookie file in $data/app.quarn.desktop: $(ls -A "$data/app.quarn.desktop" 2>&1)"
    [ -d "$cache/app.quarn.desktop" ] || fail "no cache folder $cache/app.quarn.desktop"
    for name in another-name "$(basename "$QUARN_E2E_APP")"; do
      [ ! -e "$data/$name" ] && [ ! -e "$cache/$name" ] || fail "website data under the executable's name $name"
    done
    echo "ok: website data under the application id: $(ls -A "$data/app.quarn.desktop" | tr '\n' ' ')"
    ;;
  pick_folder)
    step="the folder picker"
    picker_up() { [ -n "$(picker_window)" ]; }
    wait_until 60 picker_up || fail "the folder picker did not appear within 60 s"
    for attempt in 1 2 3; do
      step="the picker's answer (attempt $attempt)"
      grep -q '"check":"pick-folder"' "$work/service.log" && break
      picker_up || break
      type_into_picker
      answered() { grep -q '"check":"pick-folder"' "$work/service.log"; }
      wait_until 20 answered && break
    done
    expect_ok pick-folder
    ;;
  overlay)
    expect_ok overlay-refused 60
    expect_ok overlay-open 60
    expect_ok overlay-loaded 60
    expect_ok overlay-shares-store 60
    # The main window and the overlay, both on screen.
    shown=0
    for _ in $(seq 1 300); do
      shown=$(xdotool search --onlyvisible --name '^Quarn$' 2>/dev/null | wc -l)
      [ "$shown" -ge 2 ] && break
      sleep 0.2
    done
    [ "$shown" -ge 2 ] || fail "expected the main window and the overlay on screen, found $shown window(s)"
    echo "ok: overlay on screen"
    ;;
  close_request)
    expect_ok close-vetoed 60
    dialog=""
    for _ in $(seq 1 300); do
      dialog=$(xdotool search --onlyvisible --name '^Put Quarn away$' 2>/dev/null | head -1) && [ -n "$dialog" ] && break
      sleep 0.2
    done
    [ -n "$dialog" ] || fail "the close dialog did not appear"
    echo "ok: close dialog on screen"
    expect_ok close-choice-needed 60
    [ "$(xdotool search --onlyvisible --name '^Put Quarn away$' 2>/dev/null | wc -l)" -eq 1 ] ||
      fail "a second close dialog appeared"
    expect_ok close-decide-tray 60
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
    ;;
  runner | installed_runner)
    expect_ok agent-start 60
    expect_ok job-completed 150
    expect_ok agent-stop 60
    expect_ok agent-stopped 60
    # The service saw the poll, the claim, both work cards and the completion,
    # in this order, and nothing of the job after the last card.
    calls=$(grep -o ' inbox$\| mcp [a-z_]*' "$work/service.log" | sed 's/^ //' | tr '\n' ' ')
    echo "service: $calls"
    case "$calls" in
      "inbox mcp claim_command mcp upsert_work mcp complete_command mcp upsert_work "*) ;;
      *) fail "unexpected order of the runner's requests: $calls" ;;
    esac
    grep -q ' mcp upsert_work .*"status":"in_progress"' "$work/service.log" || fail "no in-progress work card"
    grep -q ' mcp complete_command .*"outcome":"done".*fake codex: job done in '"$work/project" "$work/service.log" ||
      fail "the completion lacks the agent's report: $(grep ' mcp complete_command' "$work/service.log")"
    grep -q ' mcp upsert_work .*"status":"review"' "$work/service.log" || fail "no work card in review"
    grep -q 'Tidy the README' "$work/project/fake-codex-prompt.txt" || fail "the agent did not get the job's text"
    # Stopped: no poll after the stop was answered.
    polls=$(grep -c ' inbox$' "$work/service.log")
    sleep 1
    [ "$(grep -c ' inbox$' "$work/service.log")" -eq "$polls" ] || fail "the runner still polls after agent_stop"
    ;;
  hung_keyring)
    step="the main window on screen"
    wait_until 60 main_window_on_screen || fail "the main window is not on screen 60 s after start"
    echo "ok: the main window is on screen"
    expect_ok keyring-hung-others-answer 60
    expect_ok keyring-hung-agent-waits 60
    # The page ran while the start-up's lookup was still waiting: a lookup
    # on the main thread holds the page back for the bus's 25 s time-out.
    asked=$(grep -o 'first call [0-9]*' "$work/secrets.log" | grep -o '[0-9]*$')
    [ -n "$asked" ] || fail "the keyring was never asked"
    [ $((loaded - asked)) -lt 25000 ] ||
      fail "the page began $((loaded - asked)) ms after the keyring was asked: start-up waited for it"
    echo "ok: the page began $((loaded - asked)) ms after the keyring was asked"
    ;;
  screenshot)
    # The page has run its script; wait until it is painted on screen.
    step="the page on screen"
    shot="$QUARN_E2E_OUT/e2e-main-window.png"
    mkdir -p "$QUARN_E2E_OUT"
    colours=0
    heading=0
    painted() {
      import -window root "$shot" 2>/dev/null || return 1
      colours=$(convert "$shot" -format '%k' info:)
      # The page's heading colour (#f7aa34) must be on screen.
      heading=$(convert "$shot" -fill black +opaque '#f7aa34' -fill white -opaque '#f7aa34' -format '%[fx:mean]' info:)
      [ "$colours" -gt 20 ] && awk -v m="$heading" 'BEGIN { exit !(m > 0.005) }'
    }
    wait_until 60 painted ||
      fail "the page is not on screen after 60 s ($colours colours, heading share $heading): $shot"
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
