#!/usr/bin/env bash
# End-to-end accuracy of the PPP-RTK engine on simulated scenarios: each
# scenario is written as receiver and correction streams and replayed through
# the receiver drivers, the RTCM 3 decoder and the solver by the test-tree
# program kerlon_accuracy (see tests/support/tools/accuracy_main.cpp). Writes
# the report (per scenario and solution code: epochs, horizontal and vertical
# error mean / RMS / 95 % / maximum, time to first fix after the start and
# each restart, wrong fixed integers) to REPORT and prints it.
#
#   scripts/accuracy/e2e_ppprtk.sh [BUILD_DIR [REPORT]]
#
# Defaults: build/test and BUILD_DIR/accuracy_e2e_report.txt. A release build
# runs several times faster than the sanitizer build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERLON_TESTS=ON
#   cmake --build build/release -j2 --target kerlon_accuracy
#   scripts/accuracy/e2e_ppprtk.sh build/release
# The full set is fourteen hours of simulated time at 1 Hz (the u-blox runs
# replay at 20 epochs per second, three minutes per simulated hour).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/test}
report=${2:-$build/accuracy_e2e_report.txt}
tool="$build/tests/support/tools/kerlon_accuracy"
. "$here/build.sh"
build_targets "$build" kerlon_accuracy || { echo "building kerlon_accuracy in $build failed" >&2; exit 1; }
s="$here/scenarios"
{
  echo "# kerlon end-to-end accuracy, $(date -u +%Y-%m-%dT%H:%MZ), $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "# errors in metres against the receiver marker; time to first fix in seconds"
  echo
  "$tool" --receiver novatel "$s/e2e_static.scn" "$s/e2e_track.scn" "$s/e2e_slip.scn" "$s/e2e_gap.scn" \
    "$s/e2e_outage.scn" "$s/e2e_corr2s.scn" "$s/e2e_static_conventions.scn"
  "$tool" --receiver ublox "$s/e2e_unsteered.scn" "$s/e2e_static_conventions.scn"
  "$tool" --receiver novatel --ntrip --async "$s/e2e_corr2s.scn"
  echo "# what the engine's conventions cost: the same static hour without noise, records straight into the solver"
  "$tool" --in-memory "$s/cost_conventions.scn" "$s/cost_physics_exact.scn" "$s/cost_physics_quantised.scn"
} | tee "$report"
echo "report: $report" >&2
