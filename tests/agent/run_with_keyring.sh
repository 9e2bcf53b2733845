#!/bin/sh
# Runs a test program inside a private D-Bus session with a GNOME Keyring of
# its own, unlocked without a prompt, so the real Secret Service is used.
# When no session or keyring can be started, the program still runs, told why
# in QUARN_KEYRING_UNAVAILABLE, and skips.
set -u
program="$1"
shift

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  QUARN_KEYRING_UNAVAILABLE="dbus-run-session or gnome-keyring-daemon is not installed" exec "$program" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarn-keyring-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/run"
# The keyring files go under XDG_DATA_HOME: with HOME, every XDG folder moves
# into the scratch folder, whatever the caller had set.
HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" XDG_CACHE_HOME="$scratch/.cache" \
  XDG_DATA_HOME="$scratch/.local/share" XDG_STATE_HOME="$scratch/.local/state" XDG_RUNTIME_DIR="$scratch/run" \
  QUARN_KEYRING_MARKER="$scratch/started" dbus-run-session -- sh -c '
    touch "$QUARN_KEYRING_MARKER"
    # --unlock reads the login keyring password from stdin and creates the
    # keyring when it is missing; --start then brings up the Secret Service.
    if ! printf %s quarn-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
       ! gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; then
      export QUARN_KEYRING_UNAVAILABLE="gnome-keyring-daemon did not start"
    fi
    exec "$0" "$@"' "$program" "$@"
status=$?
if [ ! -e "$scratch/started" ]; then
  QUARN_KEYRING_UNAVAILABLE="dbus-run-session could not start a session bus" "$program" "$@"
  status=$?
fi
exit $status
