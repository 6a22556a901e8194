#!/usr/bin/python3
"""What the receiver antenna calibration is worth (docs/measurements.md, "The
receiver antenna"), and what field 8 of GGA and $TARVO carries.

The program (a Release build) runs as the demo's first run does - scripts/replay.py
serving a simulated u-blox stream of the antenna "TRM29659.00     NONE" at a
speed-up of --speed and its TARVO stream into RTKLIB's str2str as NTRIP caster,
a mosquitto broker, -u -S p, the bundled ANTEX and DCB files (-y, -c), the site's
approximate position (-P), asynchronous solving - with -F 5 (single-point GGA,
$TARVO and $SSRPOS) into the output log, once with -R "TRM29659.00     NONE"
and once without -R (the default antenna, which the bundled ANTEX file does not
hold), on two data sets:
  demo    data/demo (10 minutes from 19:00, seed 43)
  seed97  the same site made by kerlon_scenario_streams from
          data/demo/static_10min.scn with start 2021-04-28 21:10:00,
          duration 1200 and seed 97
Per run: the fixed epochs (codes 4 and 5) of all epochs in the position log,
the mean error of the fixed epochs against the truth (horizontal: the length of
the mean east and north error; vertical: signed) and the mean vertical error of
the float epochs (code 3); and the field 8 values of the single-point GGA and of
$TARVO in the output log, by solution code.

  scripts/measure/antenna.py [--build build/rel] [--speed 5] [--sets demo,seed97]

The receiver is served on port 4001 of a loopback address of the run's own.
Everything runs on loopback; the temporary folder is removed at the end.
"""

import argparse
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "accuracy"))
from silent_peer import free_port, need_in_build  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from replay_report import enu_rotation, load_positions, load_truth  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ANTENNA = "TRM29659.00     NONE"
STREAMS = "tests/support/tools/kerlon_scenario_streams"
POSITION = "[-3120170.0, 4086925.0, 3761390.0]"



def wait_port(host, port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def wait_file(path, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def make_seed97(build, folder):
    src = open(os.path.join(ROOT, "data/demo/static_10min.scn")).read()
    src = re.sub(r"(?m)^start .*$", "start 2021-04-28 21:10:00", src)
    src = re.sub(r"(?m)^duration .*$", "duration 1200", src)
    src = re.sub(r"(?m)^seed .*$", "seed 97", src)
    src = re.sub(r"(?m)^antex .*$", "antex " + os.path.join(ROOT, "data/igs05.atx"), src)
    os.makedirs(folder, exist_ok=True)
    scn = os.path.join(folder, "scenario.scn")
    open(scn, "w").write(src)
    subprocess.run([os.path.join(build, STREAMS), scn, folder], check=True, stdout=subprocess.DEVNULL)
    return folder


def errors(pos_file, truth_file):
    """All epochs of the position log, and the east, north and up errors
    against the truth by solution code."""
    truth = load_truth(truth_file)
    rows = load_positions(pos_file)
    by = {}
    for epoch, _, code, xyz in rows:
        if epoch in truth:
            by.setdefault(code, []).append(enu_rotation(truth[epoch]) @ (xyz - truth[epoch]))
    return len(rows), by


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def field8(output_file):
    """{(sentence, code or quality): sorted distinct field-8 values}"""
    seen = {}
    for line in open(output_file, errors="replace"):
        f = line.strip().split("*")[0].split(",")
        if f[0] == "$GPGGA" and len(f) > 8:
            seen.setdefault(("GGA quality", f[6]), set()).add(f[8])
        elif f[0] == "$TARVO" and len(f) > 8:
            seen.setdefault(("TARVO quality", f[6]), set()).add(f[8])
    return seen


def run(args, data, with_antenna, work):
    host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    procs = []
    try:
        mq = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        open(conf, "w").write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % mq)
        procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port("127.0.0.1", mq, 10)
        rport, cport, gport = free_port(), free_port(), free_port()
        gga = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        gga.bind(("127.0.0.1", gport))
        ready, done = os.path.join(work, "ready"), os.path.join(work, "done")
        procs.append(subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts/replay.py"),
                                       "--ubx", os.path.join(data, "ublox.ubx"), "--rtcm", os.path.join(data, "tarvo.rtcm3"),
                                       "--ubx-host", host, "--rtcm-port", str(rport), "--speed", str(args.speed),
                                       "--ready", ready, "--done", done],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_file(ready, 20):
            raise RuntimeError("the replay did not start")
        procs.append(subprocess.Popen(["str2str", "-in", "tcpcli://127.0.0.1:%d" % rport,
                                       "-out", "ntripc://user:pass@:%d/DEMO" % cport],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_port("127.0.0.1", cport, 20):
            raise RuntimeError("str2str did not start")
        cmd = [os.path.join(args.build, "src/app/kerlon"), "-u", "-d", "tcp:%s:4001" % host, "-S", "p",
               "-N", "127.0.0.1:%d" % cport, "-m", "DEMO", "-b", "127.0.0.1", "-p", str(mq), "-n", "antenna",
               "-O", "udp:127.0.0.1:%d" % gport, "-F", "5", "-x", "-o", "-k", logs,
               "-y", os.path.join(ROOT, "data/igs05.atx"), "-c", os.path.join(ROOT, "data/P1C12011.DCB"),
               "-P", POSITION, "-t", "30"]
        if with_antenna:
            cmd += ["-R", ANTENNA]
        env = dict(os.environ, KERLON_NTRIP_USER="user", KERLON_NTRIP_PASSWORD="pass")
        console = open(os.path.join(work, "console.txt"), "w")
        k = subprocess.Popen(cmd, stdout=console, stderr=subprocess.STDOUT, env=env)
        while not os.path.exists(done) and k.poll() is None:
            time.sleep(0.5)
        last = int(float(open(done).read().split()[1])) if os.path.exists(done) else None
        previous, stalled = None, 0
        while k.poll() is None and stalled < 15:
            pos = [f for f in os.listdir(logs) if f.startswith("pos_")]
            now = None
            if pos:
                lines = open(os.path.join(logs, pos[0])).read().splitlines()
                now = int(float(lines[-1].split("\t")[0])) if lines else None
            if now == last:
                break
            stalled = stalled + 1 if now == previous else 0
            previous = now
            time.sleep(1)
        k.send_signal(signal.SIGTERM)
        k.wait(60)
        pos = [f for f in os.listdir(logs) if f.startswith("pos_")][0]
        out = [f for f in os.listdir(logs) if f.startswith("output_")][0]
        return os.path.join(logs, pos), os.path.join(logs, out), k.returncode
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--speed", type=float, default=5)
    ap.add_argument("--sets", default="demo,seed97")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if not need_in_build("antenna", args.build, "src/app/kerlon",
                         *([STREAMS] if "seed97" in args.sets.split(",") else [])):
        return 2
    top = tempfile.mkdtemp(prefix="kerlon_antenna_")
    try:
        print("| data | -R | fixed epochs | fixed: horizontal / vertical mean error (m) | float: vertical mean error (m) |")
        print("|---|---|---|---|---|")
        notes = []
        for name in args.sets.split(","):
            data = os.path.join(ROOT, "data/demo") if name == "demo" else make_seed97(args.build, os.path.join(top, "seed97"))
            for given in (True, False):
                work = os.path.join(top, "%s-%s" % (name, "given" if given else "default"))
                os.makedirs(work)
                pos, out, rc = run(args, data, given, work)
                total, by = errors(pos, os.path.join(data, "truth.txt"))
                fixed = by.get(4, []) + by.get(5, [])
                fl = by.get(3, [])
                h = math.hypot(mean([e[0] for e in fixed]), mean([e[1] for e in fixed]))
                print("| %s | %s | %d of %d | %.3f / %+.3f | %+.3f |" % (
                    name, "given" if given else "default", len(fixed), total, h, mean([e[2] for e in fixed]),
                    mean([e[2] for e in fl])))
                notes.append("%s %s: exit %d; mean north error of the fixed epochs %+.3f m; field 8: %s" % (
                    name, "given" if given else "default", rc, mean([e[1] for e in fixed]),
                    "; ".join("%s %s: %s" % (k[0], k[1], " ".join(sorted(v))) for k, v in sorted(field8(out).items()))))
        for n in notes:
            print(n)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
