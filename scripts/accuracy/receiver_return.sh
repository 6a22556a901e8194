#!/usr/bin/env bash
# How soon the program reads a NovAtel receiver served over TCP again after the
# receiver comes back from an absence during which its port refused
# connections. One run of the program (the whole-program recovery test on
# port 3005 of a loopback address of its own) takes each away period in turn (default "20 25 40 45 90"
# seconds, with 8 s of data between them) and prints one line per period, e.g.
#   away 20 s: connected again after 3.1 s, read again after 3.4 s
# Exit status 1 when a period was read again 10 s or more after the return.
#
#   scripts/accuracy/receiver_return.sh [BUILD_DIR [PERIODS]]
#   scripts/accuracy/receiver_return.sh build/test "20 40 90"
#
# BUILD_DIR (default build/test) is a build with KERLON_TESTS=ON; a folder
# with no build yet is configured as a Release build first. The test serves
# the receiver on an address of its own (127.a.b.c drawn at random), so it may
# run beside a test suite.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/test}
periods=${2:-20 25 40 45 90}
. "$here/build.sh"
build_targets "$build" app_kerlon_run_recovery3005_test kerlon || exit 2
out=$(KERLON_RECEIVER_AWAY_S="$periods" "$build/tests/app/app_kerlon_run_recovery3005_test" 2>&1)
status=$?
grep '^away ' <<<"$out"
if [ $status -ne 0 ]; then
    grep -E 'Failure|Expected|actual' <<<"$out" | head -20
    exit 1
fi
