#!/usr/bin/env bash
# Fixed epochs across ephemeris changes: when the broadcast ephemerides change
# (a satellite's corrections move to a new IODE) the 5 minutes after the
# change should hold as many epochs coded fixed as the 5 minutes before.
# Per change time and kind SEEDS runs (default 6, seeds FIRST_SEED on), each
# starting LEAD minutes (default 30) before the change and ending 10 minutes
# after it; physics mode, 1 Hz, NovAtel stream, solveSync, corrections every
# second, through kerlon_accuracy --around, at most JOBS (default 4) at a
# time. In the simulator's span (2021-04-28 18:00 to 24:00) most satellites
# take a new IODE at 19:00 and at 21:00 (PRN 6, 24, 25 and 31 eight seconds
# before 19:00), single ones at 19:05:19 (PRN 12), 19:09:18 (1), 19:09:48
# (20), 19:26:48 (2), 20:05:42 (10), 21:27:48 (5), 21:32:18 (12), 21:56:43
# (29), 22:22:16 (14) and 22:59:52 (9, 21). Kinds:
#   static        the site 36.37 N 127.36 E
#   vehicle       a 1500 m circle at 12 m/s around it (seeds 1000 higher: with
#                 the static runs' seeds the circle gives the static runs' codes)
#   damage5       static, 5 % of the correction epochs damaged (half their
#                 satellites' orbit and clock replaced by values of 0.1 to
#                 200 m, valid frames)
#   damagechange  static, the correction epochs of the change's second and
#                 the 2 s after it damaged so
# Per change and kind one row: runs, epochs coded fixed in the 5 minutes
# before and after the change (all runs), their ratio, the runs whose own
# ratio is below 0.9, the worst fixed and worst float epoch (3-D, m) of the
# whole runs and their float epochs more than 3 m off. A row with fewer than
# 50 fixed epochs a run before the change (the evening's few satellites at
# 21:00) is marked "few": its ratio says little. Exit status 1 when a row
# not so marked has a ratio below 0.9, or a fixed epoch lies more than 0.5 m
# off or a float epoch more than 3 m.
#
#   scripts/accuracy/sweep_iode.sh [BUILD_DIR [SEEDS [FIRST_SEED]]]
#   CHANGES="19:00:00 21:00:00" KINDS="static vehicle" LEAD=10 scripts/accuracy/sweep_iode.sh build/rel 6 101
#
# Use a release build:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERLON_TESTS=ON
#   cmake --build build/rel --target kerlon_accuracy
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/rel}
seeds=${2:-6}
first=${3:-1}
jobs=${JOBS:-4}
lead=${LEAD:-30}
changes=${CHANGES:-19:00:00 20:05:42 21:00:00}
kinds=${KINDS:-static vehicle damage5 damagechange}
tool="$build/tests/support/tools/kerlon_accuracy"
. "$here/build.sh"
build_targets "$build" kerlon_accuracy || { echo "building kerlon_accuracy in $build failed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tow() { # HH:MM:SS on 2021-04-28 (day 3 of GPS week 2155) -> second of week
  local h m s
  IFS=: read -r h m s <<<"$1"
  echo $((3 * 86400 + 10#$h * 3600 + 10#$m * 60 + 10#$s))
}
clock() { # second of week -> HH:MM:SS
  local d=$(($1 - 3 * 86400))
  printf '%02d:%02d:%02d' $((d / 3600)) $((d % 3600 / 60)) $((d % 60))
}

scenario() { # kind seed start-tow
  local place="site 36.37 127.36 95" extra="" seed=$2
  case $1 in
    static) ;;
    vehicle) place="track 36.37 127.36 95 1500 12" seed=$(($2 + 1000)) ;;
    damage5) extra="correction_damage_share 0.05" ;;
    damagechange) extra=$(for t in 0 1 2; do echo "correction_damage $((lead * 60 + t))"; done) ;;
    *) echo "unknown kind $1" >&2; exit 2 ;;
  esac
  printf 'mode physics\nstart_tow %d\ninterval 1\n%s\nduration %d\nseed %d\n%s\n' \
    "$3" "$place" $(((lead + 10) * 60)) "$seed" "$extra"
}

for c in $changes; do
  t=$(tow "$c")
  for k in $kinds; do
    for s in $(seq "$first" $((first + seeds - 1))); do
      scenario "$k" "$s" $((t - lead * 60)) > "$work/$t.$k.$s.scn"
    done
  done
done
ls "$work"/*.scn | xargs -P "$jobs" -I{} sh -c \
  'f=$(basename "$2"); "$1" --receiver novatel --around "${f%%.*}" "$2" > "${2%.scn}.txt" 2>/dev/null' _ "$tool" {}

printf '%-8s %-12s %5s %7s %7s %6s %5s %9s %9s %9s %7s\n' change kind runs before after ratio "" "runs<0.9" worst-fix worst-flt "flt>3m"
fail=0
for c in $changes; do
  t=$(tow "$c")
  for k in $kinds; do
    cat "$work/$t.$k".*.txt | awk -v change="$(clock "$t")" -v kind="$k" -v runs="$seeds" '
      /^fixed epochs around/ { b = $5 + 0; a = $7 + 0; before += b; after += a; if (a < 0.9 * b) low++; reports++ }
      /time to first fix/ {
        match($0, /wrong integer [0-9]+, worst [0-9.e+-]+/); split(substr($0, RSTART, RLENGTH), w, " ");
        if (w[5] + 0 > wf) wf = w[5] + 0;
        match($0, /3 m off [0-9]+, worst [0-9.e+-]+/); split(substr($0, RSTART, RLENGTH), f, " ");
        fo += f[4]; if (f[6] + 0 > wfl) wfl = f[6] + 0;
      }
      END {
        ratio = before ? after / before : 0
        few = before < 50 * runs
        printf "%-8s %-12s %5d %7d %7d %6.3f %5s %9d %9.3f %9.3f %7d\n", change, kind, reports, before, after, ratio, (few ? "few" : ""), low, wf, wfl, fo
        exit (reports != runs || (!few && ratio < 0.9) || wf > 0.5 || fo > 0)
      }' || fail=1
  done
done
exit $fail
