#!/usr/bin/env bash
# scripts/run stops with a clear message, before it installs or builds
# anything, when another program holds port 3000. In a network namespace of its
# own where the system allows one, so the port is private to the test.
#
#   run_port_taken.sh   (QUARN_E2E_SERVICE: the dev service, to hold the port)
set -uo pipefail
: "${QUARN_E2E_SERVICE:?}"
if [ -z "${QUARN_E2E_IN_NETNS:-}" ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  export QUARN_E2E_IN_NETNS=1
  exec unshare --net bash -c 'ip link set lo up 2>/dev/null || ip addr add 127.0.0.1/8 dev lo 2>/dev/null
    exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/quarn-run-port-XXXXXX)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/pages"
"$QUARN_E2E_SERVICE" --port 3000 --pages "$work/pages" >"$work/holder.log" 2>&1 &
holder=$!
for _ in $(seq 1 600); do grep -q listening "$work/holder.log" && break; sleep 0.1; done
grep -q listening "$work/holder.log" || fail "the holder of port 3000 did not start: $(cat "$work/holder.log")"

QUARN_RUN_BUILD_DIR="$work/build" timeout 60 "$(dirname "$0")/../../scripts/run" >"$work/run.log" 2>&1
code=$?
cat "$work/run.log"
[ "$code" -eq 1 ] || fail "scripts/run ended with $code, expected 1"
grep -q "port 3000 on 127.0.0.1 is taken by another program" "$work/run.log" || fail "no message about port 3000"
[ ! -e "$work/build" ] || fail "scripts/run went on to build in $work/build"
echo "ok: scripts/run stops when port 3000 is taken"
