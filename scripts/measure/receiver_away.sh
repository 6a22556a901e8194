#!/usr/bin/env bash
# Resident memory of the program while its receiver sends nothing and the
# corrections go on. The demo's data replayed at SPEED (default 5) with the
# receiver silent from FROM to TO s of receiver time after its first epoch
# (default 60 to 540: 96 s of silence at 5x); the program as in the demo's first
# run, without a broker. Prints the program's VmRSS once a second (s since its
# start, kB); the console and the logs stay in a folder under /tmp.
#
#   scripts/measure/receiver_away.sh [BUILD_DIR [FROM TO [SPEED]]]
#
# BUILD_DIR (default build/rel) holds a built src/app/kerlon. The receiver is
# served on 127.0.9.1:4001, so the demo may run beside it. KERLON_DEMO_DATA
# names another folder of ublox.ubx and tarvo.rtcm3 to replay (as
# kerlon_scenario_streams writes them) instead of data/demo.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/rel}
from=${2:-60}; to=${3:-540}; speed=${4:-5}
kerlon=$build/src/app/kerlon
data=${KERLON_DEMO_DATA:-$root/data/demo}
host=127.0.9.1
out=$(mktemp -d /tmp/kerlon_receiver_away_XXXXXX)
mkdir -p "$out/logs"
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rport=$(freeport); cport=$(freeport)
python3 "$root/scripts/replay.py" --ubx "$data/ublox.ubx" --rtcm "$data/tarvo.rtcm3" --ubx-port 4001 --ubx-host $host \
  --rtcm-port "$rport" --speed "$speed" --silence "$from" "$to" --ready "$out/ready" --done "$out/done" --linger 5 \
  > "$out/replay.log" 2>&1 &
rp=$!
while [ ! -e "$out/ready" ]; do kill -0 $rp 2>/dev/null || { cat "$out/replay.log"; exit 2; }; sleep 0.1; done
str2str -in "tcpcli://127.0.0.1:$rport" -out "ntripc://user:pass@:$cport/DEMO" > "$out/str2str.log" 2>&1 &
sp=$!
sleep 1
KERLON_NTRIP_USER=user KERLON_NTRIP_PASSWORD=pass "$kerlon" -u -d "tcp:$host:4001" -S p -N "127.0.0.1:$cport" -m DEMO \
  -b 127.0.0.1 -p "$(freeport)" -x -z -o -k "$out/logs" -y "$root/data/igs05.atx" -c "$root/data/P1C12011.DCB" \
  -R "TRM29659.00     NONE" -P "[-3120170.0, 4086925.0, 3761390.0]" -t 4 > "$out/console.txt" 2>&1 &
kp=$!
start=$(date +%s.%N)
while kill -0 $kp 2>/dev/null && [ ! -e "$out/done" ]; do
  rss=$(awk '/VmRSS/{print $2}' /proc/$kp/status 2>/dev/null)
  python3 -c "print('%.1f s %s kB' % ($(date +%s.%N) - $start, '$rss'))"
  sleep 1
done
sleep 3
kill $kp 2>/dev/null; wait $kp 2>/dev/null
kill $sp $rp 2>/dev/null; wait $sp $rp 2>/dev/null
echo "console and logs in $out"
