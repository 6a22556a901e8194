#!/usr/bin/env bash
# Cycle-slip false alarms (docs/measurements.md, "Cycle-slip false alarms"):
# ten minutes of the static site 36.37 N 127.36 E from 19:00 without any slip
# (seed 7), at the default noise (3 mm phase, 0.3 m code) and with a noisier
# receiver (5 mm, 0.6 m), and fifteen minutes of a receiver with 7 mm phase
# noise (0.3 m code, the sweep's phase7 kind), through kerlon_accuracy --console (NovAtel stream,
# solveSync). Counts the detector's flags ("cycle slip:: N" lines: N flags in
# one epoch), the monitor's slip rejections ("... (cycleslip)" lines), the
# restarts and the fixed epochs.
#
#   scripts/measure/slip_alarms.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/rel}
tool="$build/tests/support/tools/kerlon_accuracy"
[ -x "$tool" ] || { echo "no $tool: build the target kerlon_accuracy in $build, a Release build configured with -DKERLON_TESTS=ON" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for noise in default noisier phase7; do
  extra="" duration=600
  [ $noise = noisier ] && extra=$'code_sigma 0.6\nphase_sigma 0.005'
  [ $noise = phase7 ] && extra="phase_sigma 0.007" duration=900
  printf 'mode physics\nstart 2021-04-28 19:00:00\ninterval 1\nsite 36.37 127.36 95\nduration %d\nseed 7\n%s\n' "$duration" "$extra" > "$work/$noise.scn"
  "$tool" --receiver novatel --console "$work/$noise.con" "$work/$noise.scn" > "$work/$noise.txt" 2>/dev/null
  flags=$(awk '/^cycle slip:: / { n += $3; e++ } END { printf "%d flags in %d epochs", n, e }' "$work/$noise.con")
  rejections=$(grep -c '(cycleslip)' "$work/$noise.con" || true)
  summary=$(awk '/time to first fix/ { match($0, /restarts [0-9]+/); r = substr($0, RSTART, RLENGTH);
                 match($0, /fixed epochs [0-9]+, more than 0.3 m off [0-9]+, with a wrong integer [0-9]+/);
                 print r "; " substr($0, RSTART, RLENGTH) }' "$work/$noise.txt")
  echo "$noise noise ($((duration / 60)) min): detector $flags; monitor slip rejections $rejections; $summary"
done
