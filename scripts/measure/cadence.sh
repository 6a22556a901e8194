#!/usr/bin/env bash
# Correction cadence and the first PPP-RTK epoch (docs/measurements.md,
# "Correction cadence"). Two parts, both through kerlon_accuracy (NovAtel
# stream, physics mode, 1 Hz, corrections released up to each receiver epoch's
# time):
#   share   the static site 36.37 N 127.36 E, seed 9, 30 minutes from 19:00,
#           corrections every 1, 2, 5 and 10 s, solveSync and solveAsync:
#           one line per cadence and mode with the epochs per solution code,
#           the restarts and the time to first fix.
#   first   4-minute runs at seven sites across the service area, seeds 1 to 5,
#           starts 19:00, 20:30 and 23:00, corrections every 1, 2, 5 and 10 s,
#           solveSync: per cadence and start, the range over sites and seeds of
#           the single-point epochs before the first PPP-RTK epoch (the run's
#           single-point epochs: the first PPP-RTK epoch is the next one) and
#           of the first fix (s after the start; "none" counts runs without one).
#
#   scripts/measure/cadence.sh [BUILD_DIR [share|first|both]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/rel}
what=${2:-both}
jobs=${JOBS:-4}
tool="$build/tests/support/tools/kerlon_accuracy"
[ -x "$tool" ] || { echo "no $tool: build the target kerlon_accuracy in $build, a Release build configured with -DKERLON_TESTS=ON" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scn() { # start site duration seed cadence
  printf 'mode physics\nstart 2021-04-28 %s\ninterval 1\nsite %s\nduration %d\nseed %d\ncorrections %d\n' "$@"
}
codes() { # report -> "SPP n, FLOAT n, PAR n, FAR n; restarts r; ttff t"
  awk '/^(SPP|C\.SPP|PPPRTK|\(none\))/ { n[$1] = $2 }
       /time to first fix/ { split($0, a, ":"); split(a[2], b, ";"); split(b[1], t, " "); ttff = t[1];
                             match($0, /restarts [0-9]+/); r = substr($0, RSTART + 9, RLENGTH - 9) }
       END { printf "single-point %d, float %d, fixed %d (PAR %d, FAR %d); restarts %s; first fix %s s\n",
             n["SPP"] + n["C.SPP"] + n["(none)"], n["PPPRTK-FLOAT"], n["PPPRTK-FIXED-PAR"] + n["PPPRTK-FIXED-FAR"],
             n["PPPRTK-FIXED-PAR"], n["PPPRTK-FIXED-FAR"], r, ttff }' "$1"
}

if [ "$what" = share ] || [ "$what" = both ]; then
  echo "# 30 min from 19:00, static 36.37 N 127.36 E, seed 9 (1801 epochs)"
  for c in 1 2 5 10; do
    scn 19:00:00 "36.37 127.36 95" 1800 9 "$c" > "$work/share$c.scn"
    for mode in sync async; do
      flag=""; [ $mode = async ] && flag=--async
      "$tool" --receiver novatel $flag "$work/share$c.scn" > "$work/share$c.$mode.txt" 2>/dev/null
      printf 'corrections every %2d s, solve%-5s: %s\n' "$c" "$mode" "$(codes "$work/share$c.$mode.txt")"
    done
  done
fi

if [ "$what" = first ] || [ "$what" = both ]; then
  sites=("36.37 127.36 95" "36.0 127.5 80" "35.0 129.0 50" "37.5 126.5 50" "34.0 126.0 20" "38.9 124.1 20" "33.2 131.8 20")
  for start in 19:00:00 20:30:00 23:00:00; do
    for c in 1 2 5 10; do
      i=0
      for site in "${sites[@]}"; do
        i=$((i + 1))
        for seed in 1 2 3 4 5; do
          scn "$start" "$site" 240 "$seed" "$c" > "$work/first.${start%%:*}${start:3:2}.$c.$i.$seed.scn"
        done
      done
    done
  done
  ls "$work"/first.*.scn | xargs -P "$jobs" -I{} sh -c '"$1" --receiver novatel "$2" > "${2%.scn}.txt" 2>/dev/null' _ "$tool" {}
  echo "# 4 min runs, 7 sites x seeds 1-5, solveSync: single-point epochs before the first PPP-RTK epoch; first fix (s)"
  for start in 1900 2030 2300; do
    for c in 1 2 5 10; do
      for f in "$work"/first.$start.$c.*.txt; do codes "$f"; done | awk -v start="$start" -v c="$c" '
        { sp = $2 + 0; sub(/,/, "", sp); if (min == "" || sp < min) min = sp; if (sp > max) max = sp
          ff = $NF == "s" ? $(NF - 1) : $NF
          if (ff + 0 < 0 || ff == "") none++; else { if (fmin == "" || ff + 0 < fmin) fmin = ff + 0; if (ff + 0 > fmax) fmax = ff + 0 } n++ }
        END { printf "start %s, corrections every %2d s: first PPP-RTK epoch after %d to %d single-point epochs; first fix %s to %s s, none in %d of %d runs\n",
              start, c, min, max, fmin, fmax, none, n }'
    done
  done
  echo "# runs without a fix within the 4 minutes, by start, cadence and site (1 = 36.37 N 127.36 E, 2 = 36.0 N 127.5 E, 3 = 35.0 N 129.0 E, 4 = 37.5 N 126.5 E, 5 = 34.0 N 126.0 E, 6 = 38.9 N 124.1 E, 7 = 33.2 N 131.8 E)"
  for f in "$work"/first.*.txt; do
    t=$(codes "$f" | awk '{print $NF == "s" ? $(NF-1) : $NF}')
    if [ -z "$t" ] || awk -v t="$t" 'BEGIN{exit !(t < 0)}'; then basename "$f" .txt; fi
  done | awk -F. '{ k = "start " $2 ", corrections every " $3 " s, site " $4; n[k]++ } END { for (k in n) print k ": " n[k] " of 5 runs" }' | sort -V
fi
