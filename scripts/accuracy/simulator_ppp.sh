#!/usr/bin/env bash
# Accuracy of RTKLIB's rnx2rtkp on simulated scenarios: each scenario is run by
# the test-tree program kerlon_sim (RINEX observations, SP3 truth orbits, RINEX
# truth clocks), processed by rnx2rtkp in PPP mode (ionosphere-free, tide and
# wind-up corrections, troposphere estimated) and compared with the truth.
#
#   scripts/accuracy/simulator_ppp.sh [BUILD_DIR] [SCENARIO...]
#
# Defaults: build/test and the two three-hour 1 Hz scenarios of
# scripts/accuracy/scenarios. Static scenarios report the final error (goal:
# 3 cm horizontal, 5 cm vertical); tracks report the largest error after the
# first two hours (goal: a few decimetres).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/test}
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=("$here/scenarios/static_3h.scn" "$here/scenarios/track_3h.scn")
sim="$build/tests/simulator/kerlon_sim"
. "$here/build.sh"
build_targets "$build" kerlon_sim || { echo "building kerlon_sim in $build failed" >&2; exit 1; }
nav="$root/tests/data/rinex/brdc1180.21n"
work=$(mktemp -d /tmp/kerlon_accuracy_XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for scn in "${scenarios[@]}"; do
  name=$(basename "$scn" .scn)
  out="$work/$name"; mkdir -p "$out"
  "$sim" "$scn" "$out" --no-stream > "$out/sim.txt"
  mode=ppp-static
  grep -q '^track' "$scn" && mode=ppp-kine
  cat > "$out/ppp.conf" <<CONF
pos1-posmode=$mode
pos1-frequency=l1+l2
pos1-soltype=forward
pos1-elmask=10
pos1-tidecorr=on
pos1-ionoopt=dual-freq
pos1-tropopt=est-ztd
pos1-sateph=precise
pos1-posopt1=off
pos1-posopt2=off
pos1-posopt3=on
pos1-posopt4=off
pos1-posopt5=off
pos1-navsys=1
pos2-armode=off
out-solformat=xyz
out-timesys=gpst
out-timeform=tow
out-outhead=off
stats-eratio1=100
stats-eratio2=100
stats-errphase=0.003
stats-errphaseel=0.006
CONF
  rnx2rtkp -k "$out/ppp.conf" -o "$out/out.pos" "$out/obs.21o" "$nav" "$out/truth.sp3" "$out/truth.clk" \
    > "$out/rnx2rtkp.log" 2>&1
  python3 - "$scn" "$out/out.pos" "$mode" <<'PY' || status=1
import math, sys
scn, pos, mode = sys.argv[1:4]
keys = {}
for line in open(scn):
    f = line.split('#')[0].split()
    if f: keys[f[0]] = f[1:]
h, m, s = map(float, keys['start'][1].split(':'))
start = 3 * 86400 + h * 3600 + m * 60 + s  # 2021-04-28 is day 3 of GPS week 2155
geo = keys.get('site') or keys.get('track')
lat0, lon0, h0 = map(float, geo[:3])
R, v = (float(geo[3]), float(geo[4])) if 'track' in keys else (0.0, 0.0)
a = 6378137.0; f = 1 / 298.257223563; e2 = f * (2 - f)
la, lo = math.radians(lat0), math.radians(lon0)
N = a / math.sqrt(1 - e2 * math.sin(la) ** 2)
c = [(N + h0) * math.cos(la) * math.cos(lo), (N + h0) * math.cos(la) * math.sin(lo), (N * (1 - e2) + h0) * math.sin(la)]
E = [-math.sin(lo), math.cos(lo), 0.0]
No = [-math.sin(la) * math.cos(lo), -math.sin(la) * math.sin(lo), math.cos(la)]
U = [math.cos(la) * math.cos(lo), math.cos(la) * math.sin(lo), math.sin(la)]
rows = []
for line in open(pos):
    if line.startswith('%') or not line.strip(): continue
    p = line.split(); t = float(p[1]); x = list(map(float, p[2:5]))
    ang = v * (t - start) / R if R else 0.0
    tr = [c[i] + R * math.sin(ang) * E[i] + R * (math.cos(ang) - 1) * No[i] for i in range(3)]
    d = [x[i] - tr[i] for i in range(3)]
    rows.append((t, math.hypot(sum(d[i] * E[i] for i in range(3)), sum(d[i] * No[i] for i in range(3))),
                 sum(d[i] * U[i] for i in range(3))))
if not rows:
    print(f'{scn}: no solutions'); sys.exit(1)
if mode == 'ppp-static':
    t, hor, up = rows[-1]
    ok = hor < 0.03 and abs(up) < 0.05
    print(f'{scn}: {len(rows)} solutions, final horizontal {hor:.4f} m, up {up:+.4f} m', 'ok' if ok else 'FAIL')
else:
    late = [r for r in rows if r[0] >= start + 7200]
    hor = max(r[1] for r in late); up = max(abs(r[2]) for r in late)
    ok = hor < 0.3 and up < 0.5
    print(f'{scn}: {len(rows)} solutions, after 2 h worst horizontal {hor:.4f} m, up {up:.4f} m', 'ok' if ok else 'FAIL')
sys.exit(0 if ok else 1)
PY
done
exit $status
