#!/usr/bin/env bash
# A scenario that runs out of time keeps its logs under the output folder, in
# a folder named by the scenario and the run, and its failure says where: a
# second failed run keeps its own.
#
#   kept_logs.sh   (the environment of an e2e.sh scenario)
set -uo pipefail
: "${QUARN_E2E_OUT:?}"
out=$(mktemp -d "$QUARN_E2E_OUT/kept-logs-check-XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

kept=()
for run in 1 2; do
  # One second is far too little for a scenario: the deadline strikes early.
  output=$(QUARN_E2E_OUT="$out" QUARN_E2E_DEADLINE=1 "$(dirname "$0")/e2e.sh" page_channel 2>&1) &&
    fail "run $run passed within one second: $output"
  echo "$output" | grep -q "FAIL \[page_channel\]: no result within 1 s" || fail "run $run did not time out: $output"
  dir=$(echo "$output" | sed -n 's/^logs kept in //p')
  [ -n "$dir" ] || fail "run $run does not say where its logs are: $output"
  case "$dir" in "$out/logs/page_channel-"*) ;; *) fail "run $run kept its logs in $dir" ;; esac
  [ -f "$dir/xvfb.log" ] || fail "run $run kept no display log: $(ls -A "$dir")"
  kept+=("$dir")
done
[ "${kept[0]}" != "${kept[1]}" ] || fail "both runs kept their logs in ${kept[0]}"
echo "ok: each timed-out run keeps its logs: ${kept[*]}"
