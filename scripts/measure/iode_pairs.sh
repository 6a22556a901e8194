#!/usr/bin/env bash
# Whether an ephemeris change costs fixed epochs (docs/measurements.md, "Across
# an ephemeris change"): pairs of runs, the second with a broadcast file from
# which the records that make the change are taken out, so that its satellites
# keep their IODE. kerlon_accuracy --around T (NovAtel stream, physics mode,
# 1 Hz, corrections every second, solveSync), the runs as
# scripts/accuracy/sweep_iode.sh makes them (30 minutes before the change to 10
# after it; the vehicle's seeds 1000 higher):
#   19:00:00  static and vehicle, without tests/data/rinex/brdc1180.21n's
#             records of 19:00 to 20:59 (no satellite changes IODE between
#             18:30 and 19:10)
#   20:05:42  static, without PRN 10's records from 19:00 on
# Prints per change, kind and seed the fixed epochs in the 5 minutes after the
# change with and without it, and the sums.
#
#   scripts/measure/iode_pairs.sh [BUILD_DIR [SEEDS [FIRST_SEED]]]     (default 6 seeds from 301)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/rel}
seeds=${2:-6}
first=${3:-301}
jobs=${JOBS:-4}
tool="$build/tests/support/tools/kerlon_accuracy"
[ -x "$tool" ] || { echo "no $tool: build the target kerlon_accuracy in $build, a Release build configured with -DKERLON_TESTS=ON" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nav="$root/tests/data/rinex/brdc1180.21n"

# RINEX 2 navigation records (8 lines, the first with PRN and toc) kept unless
# the filter drops them: drop PRN FROM_HOUR TO_HOUR (PRN 0: every satellite).
filter() { # out prn from-hour to-hour
  python3 - "$nav" "$@" <<'PY'
import sys
src, out, prn, h0, h1 = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
lines = open(src).read().splitlines(True)
end = next(i for i, l in enumerate(lines) if "END OF HEADER" in l) + 1
kept, dropped = lines[:end], 0
for i in range(end, len(lines), 8):
    rec = lines[i:i + 8]
    p, hour = int(rec[0][0:2]), int(rec[0][11:14])
    if (prn == 0 or p == prn) and h0 <= hour <= h1:
        dropped += 1
        continue
    kept += rec
open(out, "w").write("".join(kept))
print("%s: %d records dropped" % (out, dropped), file=sys.stderr)
PY
}
filter "$work/no1900.21n" 0 19 20
filter "$work/noprn10.21n" 10 19 23

scn() { # kind seed start-tow navfile
  local place="site 36.37 127.36 95" seed=$2
  [ "$1" = vehicle ] && place="track 36.37 127.36 95 1500 12" seed=$(($2 + 1000))
  printf 'mode physics\nstart_tow %d\ninterval 1\n%s\nduration %d\nseed %d\n%s\n' "$3" "$place" 2400 "$seed" "${4:+nav $4}"
}
cases=("327600 static $work/no1900.21n" "327600 vehicle $work/no1900.21n" "331542 static $work/noprn10.21n")
for c in "${cases[@]}"; do
  read -r t kind navfile <<<"$c"
  for s in $(seq "$first" $((first + seeds - 1))); do
    scn "$kind" "$s" $((t - 1800)) "" > "$work/$t.$kind.$s.with.scn"
    scn "$kind" "$s" $((t - 1800)) "$navfile" > "$work/$t.$kind.$s.without.scn"
  done
done
ls "$work"/*.scn | xargs -P "$jobs" -I{} sh -c \
  'f=$(basename "$2"); "$1" --receiver novatel --around "${f%%.*}" "$2" > "${2%.scn}.txt" 2>/dev/null' _ "$tool" {}
for c in "${cases[@]}"; do
  read -r t kind navfile <<<"$c"
  sw=0; so=0; line=""
  for s in $(seq "$first" $((first + seeds - 1))); do
    a=$(awk '/^fixed epochs around/ { print $7 + 0 }' "$work/$t.$kind.$s.with.txt")
    b=$(awk '/^fixed epochs around/ { print $7 + 0 }' "$work/$t.$kind.$s.without.txt")
    sw=$((sw + a)); so=$((so + b)); line="$line $a/$b"
  done
  printf 'change at %s, %s: fixed epochs in the 5 minutes after it, with / without the change: %d / %d (per seed:%s)\n' \
    "$t" "$kind" "$sw" "$so" "$line"
done
