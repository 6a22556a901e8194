#!/usr/bin/env bash
# Restarts (docs/measurements.md, "Restarts"): how soon PPP-RTK positions and
# the first fix come back after an event that restarts the estimation, through
# kerlon_accuracy (NovAtel stream, physics mode, 1 Hz, corrections every
# second, solveSync, static runs from 19:00). Events at T s after the start:
#   burst     slip 0 T both        a cycle slip on every satellite, both frequencies
#   burstL1   slip 0 T L1          the same on L1 only
#   burst-1   slip -20 T both      on every satellite but PRN 20
#   gap       gap 0 T T+5          no observations for 6 s
#   outage    correction_outage T T+29   no corrections for 30 s
# Sites 36.0 N 127.5 E (seeds 1 to 5 at T = 100, 300 and 900 s, 1 to 3 at 1800
# and 3000 s) and 36.37 N 127.36 E (seeds 1 to 10 at T = 1800 s); each run ends
# 300 s after the event. Per run: the single-point epochs after the event (the
# run's single-point epochs less those of the same run cut at T; for the gap and
# the outage counted from the return of the observations or corrections) and
# the first fix after the restart (s, kerlon_accuracy's time to first fix after
# the restart); per event and T the ranges, and the runs whose first fix after
# the restart came more than 60 s later or not at all.
#
#   scripts/measure/restarts.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/rel}
jobs=${JOBS:-4}
tool="$build/tests/support/tools/kerlon_accuracy"
[ -x "$tool" ] || { echo "no $tool: build the target kerlon_accuracy in $build, a Release build configured with -DKERLON_TESTS=ON" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

event() { # kind T
  case $1 in
    burst) echo "slip 0 $2 both" ;;
    burstL1) echo "slip 0 $2 L1" ;;
    burst-1) echo "slip -20 $2 both" ;;
    gap) echo "gap 0 $2 $(($2 + 5))" ;;
    outage) echo "correction_outage $2 $(($2 + 29))" ;;
  esac
}
scn() { # site seed duration extra
  printf 'mode physics\nstart 2021-04-28 19:00:00\ninterval 1\nsite %s\nduration %d\nseed %d\n%s\n' "$1" "$3" "$2" "$4"
}
runs=()
add() { # sitetag site T seeds...
  local tag=$1 site=$2 T=$3; shift 3
  for seed in "$@"; do
    scn "$site" "$seed" "$T" "" > "$work/cut.$tag.$T.$seed.scn"
    for k in burst burstL1 burst-1 gap outage; do
      scn "$site" "$seed" $((T + 300)) "$(event $k $T)" > "$work/run.$tag.$T.$k.$seed.scn"
    done
  done
}
for T in 100 300 900; do add a "36.0 127.5 80" $T 1 2 3 4 5; done
for T in 1800 3000; do add a "36.0 127.5 80" $T 1 2 3; done
add b "36.37 127.36 95" 1800 1 2 3 4 5 6 7 8 9 10
ls "$work"/*.scn | xargs -P "$jobs" -I{} sh -c '"$1" --receiver novatel "$2" > "${2%.scn}.txt" 2>/dev/null' _ "$tool" {}

single() { awk '/^(SPP|C\.SPP|\(none\))/ { n += $2 } END { print n + 0 }' "$1"; }
restart_ttff() { # the time to first fix after the first restart (-1: none)
  awk '/time to first fix/ { split($0, a, ":"); split(a[2], b, ";"); n = split(b[1], t, " "); print (n >= 2 ? t[2] : "norestart") }' "$1"
}
echo "# event site T: runs; single-point epochs after the event; first fix after the restart (s); runs without a fix within 60 s"
for f in "$work"/run.*.txt; do
  b=$(basename "$f" .txt); IFS=. read -r _ tag T k seed <<<"$b"
  before=$(single "$work/cut.$tag.$T.$seed.txt")
  after=$(( $(single "$f") - before ))
  [ "$k" = outage ] && after=$((after - 30))
  echo "$k $tag $T $seed $after $(restart_ttff "$f")"
done | sort -k1,1 -k2,2 -k3,3n -k4,4n | awk '
  { key = $1 " " ($2 == "a" ? "36.0N127.5E" : "36.37N127.36E") " T=" $3
    if (!(key in n)) order[++keys] = key
    n[key]++
    if (!(key in smin) || $5 < smin[key]) smin[key] = $5; if (!(key in smax) || $5 > smax[key]) smax[key] = $5
    if ($6 == "norestart" || $6 < 0 || $6 > 60) { late[key] = late[key] " seed" $4 "(" $6 ")" }
    else { if (!(key in fmin) || $6 < fmin[key]) fmin[key] = $6; if (!(key in fmax) || $6 > fmax[key]) fmax[key] = $6 } }
  END { for (i = 1; i <= keys; i++) { k = order[i]
        printf "%-32s %2d runs; single-point after the event %d to %d; first fix %s to %s s;%s\n", k, n[k], smin[k], smax[k],
               fmin[k], fmax[k], (k in late ? " later or none:" late[k] : " every run within 60 s") } }'
