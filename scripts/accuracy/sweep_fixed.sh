#!/usr/bin/env bash
# Trust in fixed solutions over many seeds: RUNS one-hour runs (default 100)
# of the static site of the end-to-end scenarios (physics mode, 1 Hz,
# corrections every second, NovAtel stream, solveSync), each with its own
# seed, through kerlon_accuracy (tests/support/tools/accuracy_main.cpp), at
# most JOBS (default 4) at a time. Prints one line per run and the totals:
# epochs coded fixed (4 or 5), of them more than 0.3 m (3-D) from the truth,
# and of them holding at least one wrong fixed integer; the aims are at most
# 0.1 % and 0.5 % of the fixed epochs. Exit status 1 when an aim is missed.
#
#   scripts/accuracy/sweep_fixed.sh [BUILD_DIR [RUNS [MINUTES]]]
#
# Use a release build (a one-hour run takes seconds there):
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERLON_TESTS=ON
#   cmake --build build/rel -j2 --target kerlon_accuracy
#   scripts/accuracy/sweep_fixed.sh build/rel
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/rel}
runs=${2:-100}
minutes=${3:-60}
jobs=${JOBS:-4}
tool="$build/tests/support/tools/kerlon_accuracy"
. "$here/build.sh"
build_targets "$build" kerlon_accuracy || { echo "building kerlon_accuracy in $build failed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for seed in $(seq 1 "$runs"); do
  cat > "$work/seed$seed.scn" <<SCN
# Sweep run: static, physics mode, seed $seed.
mode physics
start 2021-04-28 19:00:00
interval 1
site 36.37 127.36 95
duration $((minutes * 60))
seed $seed
SCN
done
# One run per seed; each writes its report next to its scenario.
seq 1 "$runs" | xargs -P "$jobs" -I{} sh -c '"$1" --receiver novatel "$2/seed$3.scn" > "$2/seed$3.txt"' _ "$tool" "$work" {}
total=0 over=0 wrong=0
for seed in $(seq 1 "$runs"); do
  line=$(grep -h "fixed epochs" "$work/seed$seed.txt") || { echo "seed $seed: no report" >&2; exit 1; }
  f=$(sed -n 's/.*fixed epochs \([0-9]*\),.*/\1/p' <<<"$line")
  o=$(sed -n 's/.*more than 0.3 m off \([0-9]*\),.*/\1/p' <<<"$line")
  w=$(sed -n 's/.*with a wrong integer \([0-9]*\)[;,].*/\1/p' <<<"$line")
  ttff=$(sed -n 's/.*restart): \([^;]*\);.*/\1/p' <<<"$line")
  printf 'seed %3d: fixed epochs %5d, more than 0.3 m off %4d, with a wrong integer %4d; TTFF %s s\n' \
    "$seed" "$f" "$o" "$w" "$ttff"
  total=$((total + f)) over=$((over + o)) wrong=$((wrong + w))
done
awk -v t="$total" -v o="$over" -v w="$wrong" -v n="$runs" -v m="$minutes" 'BEGIN {
  po = t ? 100 * o / t : 0; pw = t ? 100 * w / t : 0
  printf "%d runs of %d min: %d fixed epochs; more than 0.3 m off: %d (%.3f %%, aim <= 0.1 %%); with a wrong integer: %d (%.3f %%, aim <= 0.5 %%)\n", n, m, t, o, po, w, pw
  exit !(t > 0 && po <= 0.1 && pw <= 0.5)
}'
