#!/bin/sh
# Runs a fuzz target's corpus replay and fails when the target wrote anything to
# the standard streams besides the replay's closing line: a fuzz run calls the
# target millions of times, and a target that reports to the console fills the
# disk with its reports. Sanitizer reports still reach standard error (and fail).
#   quiet_replay.sh REPLAY_BINARY ARGS...
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
[ $status -eq 0 ] || exit $status
if [ -s "$err" ] || [ "$(grep -cv '^replayed [0-9]* inputs$' "$out")" -ne 0 ]; then
    echo "quiet_replay.sh: the target wrote to the standard streams (above)" >&2
    exit 1
fi
