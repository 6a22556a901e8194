#!/usr/bin/env bash
# Honest solution codes over the kinds of run that strain them: SEEDS runs
# (default 10) of MINUTES (default 60) per kind, physics mode, 1 Hz, NovAtel
# stream, solveSync, through kerlon_accuracy, at most JOBS (default 4) at a
# time. Kinds:
#   plain       the default site (36.37 N 127.36 E), 19:00
#   damage5     5 % of the correction epochs damaged (half their satellites'
#               orbit and clock replaced by values of 0.1 to 200 m, valid CRC)
#   damage20    20 % of the correction epochs damaged so
#   damagerun   30 correction epochs in a row damaged so, 10 min after the start
#   noisy       a noisier receiver: code 0.6 m, phase 5 mm
#   corner-nw   38.9 N 124.1 E, the north-west corner of the service area
#   corner-se   33.2 N 131.8 E, the south-east corner
#   evening     the default site from 20:30 (eight satellites or fewer)
#   late        the default site from 23:00 (the last hour of the span)
#   phase7      a receiver with 7 mm carrier-phase noise (code 0.3 m)
#   phase10     a receiver with 10 mm carrier-phase noise (code 0.3 m)
# Per kind one row: epochs, share coded fixed, share coded single-point (1 or
# 2), fixed epochs holding a wrong integer (share), fixed epochs more than
# 0.3 m (3-D) off, the shares of the fixed epochs whose horizontal (vertical)
# error exceeds the horizontal (vertical) protection level, the worst fixed
# and worst float epoch (3-D, m), float epochs more than 3 m off, and the
# slowest first coded fix after the start (s). The engine's ratio floors and
# fixed-quality limits were chosen on seeds 1 to 20 of these kinds (without
# late, phase7 and phase10); other seeds show what they hold. Exit status 1 when an
# aim is missed:
# no fixed epoch more than 0.5 m off, no float epoch more than 3 m off, at
# most 1 % of the fixed epochs with a wrong integer and 0.1 % more than 0.3 m
# off, and for plain runs at least 75 % coded fixed and a first fix within 60 s.
#
#   scripts/accuracy/sweep_kinds.sh [BUILD_DIR [SEEDS [MINUTES [FIRST_SEED]]]]
#   KINDS="plain noisy" scripts/accuracy/sweep_kinds.sh build/rel 5 30
#
# Use a release build:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERLON_TESTS=ON
#   cmake --build build/rel --target kerlon_accuracy
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/rel}
seeds=${2:-10}
minutes=${3:-60}
first=${4:-1}
jobs=${JOBS:-4}
kinds=${KINDS:-plain damage5 damage20 damagerun noisy corner-nw corner-se evening late phase7 phase10}
tool="$build/tests/support/tools/kerlon_accuracy"
. "$here/build.sh"
build_targets "$build" kerlon_accuracy || { echo "building kerlon_accuracy in $build failed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scenario() { # kind seed
  local site="36.37 127.36 95" start="2021-04-28 19:00:00" extra=""
  case $1 in
    plain) ;;
    damage5) extra="correction_damage_share 0.05" ;;
    damage20) extra="correction_damage_share 0.2" ;;
    damagerun) extra=$(for t in $(seq 600 629); do echo "correction_damage $t"; done) ;;
    noisy) extra=$'code_sigma 0.6\nphase_sigma 0.005' ;;
    corner-nw) site="38.9 124.1 20" ;;
    corner-se) site="33.2 131.8 20" ;;
    evening) start="2021-04-28 20:30:00" ;;
    late) start="2021-04-28 23:00:00" ;;
    phase7) extra="phase_sigma 0.007" ;;
    phase10) extra="phase_sigma 0.010" ;;
    *) echo "unknown kind $1" >&2; exit 2 ;;
  esac
  printf 'mode physics\nstart %s\ninterval 1\nsite %s\nduration %d\nseed %d\n%s\n' \
    "$start" "$site" $(($minutes * 60)) "$2" "$extra"
}

for k in $kinds; do
  for s in $(seq "$first" $((first + seeds - 1))); do
    scenario "$k" "$s" > "$work/$k.$s.scn"
  done
done
ls "$work"/*.scn | xargs -P "$jobs" -I{} sh -c '"$1" --receiver novatel "$2" > "${2%.scn}.txt" 2>/dev/null' _ "$tool" {}

printf '%-10s %6s %7s %8s %8s %10s %7s %7s %7s %9s %9s %10s %9s\n' kind runs epochs fixed single wrong-int ">0.3m" ">HPL" ">VPL" worst-fix worst-flt "flt>3m" first-fix
fail=0
for k in $kinds; do
  cat "$work/$k".*.txt | awk -v kind="$k" -v runs="$seeds" '
    /^(SPP|C\.SPP|PPPRTK|\(none\))/ { epochs += $(NF-8) }
    /^(SPP|C\.SPP) / { single += $(NF-8) }
    /protection level: horizontal/ {
      match($0, /protection level: horizontal [0-9]+, vertical [0-9]+/); split(substr($0, RSTART, RLENGTH), p, " ");
      hpl += p[4]; vpl += p[6]
    }
    /time to first fix/ {
      split($0, a, ":"); split(a[2], b, ";"); n = split(b[1], t, " ");
      if (t[1] < 0 || t[1] > ff) ff = (t[1] < 0 ? 1e9 : t[1]);
      match($0, /fixed epochs [0-9]+/); fixed += substr($0, RSTART + 13, RLENGTH - 13);
      match($0, /0\.3 m off [0-9]+/); over += substr($0, RSTART + 10, RLENGTH - 10);
      match($0, /wrong integer [0-9]+, worst [0-9.e+-]+/); split(substr($0, RSTART, RLENGTH), w, " ");
      wrong += w[3]; if (w[5] + 0 > wf) wf = w[5] + 0;
      match($0, /3 m off [0-9]+, worst [0-9.e+-]+/); split(substr($0, RSTART, RLENGTH), f, " ");
      fo += f[4]; if (f[6] + 0 > wfl) wfl = f[6] + 0;
      reports++
    }
    END {
      fs = epochs ? 100 * fixed / epochs : 0; ws = fixed ? 100 * wrong / fixed : 0; os = fixed ? 100 * over / fixed : 0;
      ss = epochs ? 100 * single / epochs : 0; hs = fixed ? 100 * hpl / fixed : 0; vs = fixed ? 100 * vpl / fixed : 0;
      printf "%-10s %6d %7d %7.1f%% %7.1f%% %5d %4.2f%% %7d %6.1f%% %6.1f%% %9.3f %9.3f %10d %9s\n", kind, reports, epochs, fs, ss, wrong, ws, over, hs, vs, wf, wfl, fo, (ff >= 1e9 ? "none" : ff)
      bad = reports != runs || wf > 0.5 || fo > 0 || ws > 1 || os > 0.1
      if (kind == "plain") bad = bad || fs < 75 || ff > 60
      exit bad
    }' || fail=1
done
exit $fail
