#!/usr/bin/python3
"""A receiver that runs behind its corrections under synchronous solving
(docs/measurements.md, "A receiver behind its corrections").

The program (a Release build) runs as the demo's second run does
(scripts/demo, "sync-cfg": a configuration file with sol.solution_mode = 0, the
u-blox receiver served by scripts/replay.py at a speed-up of --speed, its TARVO
stream through RTKLIB's str2str as NTRIP caster, a mosquitto broker, the GGA
sentences sent to a UDP output port), with the receiver's epochs sent
--lag seconds of receiver time after their time (replay.py --receiver-lag),
on one of two data sets:
  demo   data/demo (10 minutes from 19:00, corrections every 5 s)
  1hz    the same scenario (data/demo/static_10min.scn) with a correction
         epoch every second, made by kerlon_scenario_streams (of --build, else
         of build/rel)
Printed, one line per run: the epochs in the position log, of them PPP-RTK
(codes 3 to 5), the GGA sentences that reached the output port and how many
console lines of the pairing and of refused corrections the run printed
(SAID), and whether the position log's times each stand once and the GGA
sentences' times increase. --redate AT BY [--redate-count N], --redate-first
BY, --pause FROM TO, --rx-redate AT BY, --rx-swap AT, --rtcm-delay S and
--silence FROM TO are replay.py's (--silences N MIN MAX [--seed K] draws N
silences of MIN to MAX s); --options runs the program as the demo's first run does
(the command line, asynchronous solving). With --keep DIR the position log and the GGA
sentences the output port received are kept there as pos-NAME.txt and
gga-NAME.txt (NAME: set and lag), the program's console as console-NAME.txt,
for comparisons between runs and builds.

  scripts/measure/late_receiver.py [--build build/rel] [--speed 5] [--set demo|1hz] [--lag S] [--settle S]
                                   [--keep DIR] [--redate AT BY [--redate-count N]] [--redate-first BY]
                                   [--pause FROM TO] [--rx-redate AT BY] [--rx-swap AT] [--rtcm-delay S]
                                   [--silence FROM TO] [--silences N MIN MAX [--seed K]] [--options]

The program's NTRIP client connects a few seconds after its receiver, so with
the demo's --settle of 3 s the first correction epochs of a run kept in step
reach no program; --settle 15 lets every one reach it (str2str runs without
its time-out for a silent input, -s 0, as in the suite's process tests).

The receiver is served on port 4001 of a loopback address of the run's own,
so runs may go side by side. Everything runs on loopback.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "accuracy"))
from silent_peer import end_processes, free_port, need_in_build, own_loopback, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Console lines counted (those of no run are left out of the printed line).
SAID = ("waiting the matched SSR", "dropped: it came again or out of order", "not written: of a time",
        "the receiver's time moved", "reset interval",
        "refused for its time", " refused: not", " refused: more than", "moved to a new time",
        "vouches for correction", "first correction epoch", "late message dropped", "message of a wrong time dropped", "SMTs lost")


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False


STREAMS = "tests/support/tools/kerlon_scenario_streams"


def streams_tool(build):
    """The build's kerlon_scenario_streams; for a build without the tests (an
    older commit's, to compare) build/rel's; None when neither has it."""
    for tool in (os.path.join(build, STREAMS), os.path.join(ROOT, "build/rel", STREAMS)):
        if os.path.exists(tool):
            return tool
    return None


def make_1hz(build, folder):
    src = open(os.path.join(ROOT, "data/demo/static_10min.scn")).read()
    src = re.sub(r"(?m)^corrections .*$", "corrections 1", src)
    src = re.sub(r"(?m)^antex .*$", "antex " + os.path.join(ROOT, "data/igs05.atx"), src)
    os.makedirs(folder, exist_ok=True)
    scn = os.path.join(folder, "scenario.scn")
    open(scn, "w").write(src)
    subprocess.run([streams_tool(build), scn, folder], check=True, stdout=subprocess.DEVNULL)
    return folder


def options_args(host, mq, cport, gport, logs):
    """The demo's first run ("options"): configured on the command line, asynchronous solving."""
    return ["-u", "-d", "tcp:%s:4001" % host, "-S", "p", "-N", "127.0.0.1:%d" % cport, "-m", "DEMO",
            "-b", "127.0.0.1", "-p", str(mq), "-n", "late", "-O", "udp:127.0.0.1:%d" % gport, "-x", "-z", "-o",
            "-k", logs, "-y", os.path.join(ROOT, "data/igs05.atx"), "-c", os.path.join(ROOT, "data/P1C12011.DCB"),
            "-R", "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]", "-t", "1000"]


def config(work, host, mq, cport, gport, logs):
    path = os.path.join(work, "kerlon.cfg")
    with open(path, "w") as f:
        f.write("rcv.device = ublox\nrcv.port = tcp:%s:4001\nsol.ssr_mode = p\n" % host)
        f.write("ntrip.server = 127.0.0.1\nntrip.port = %d\nntrip.mountpoint = DEMO\n" % cport)
        f.write("ntrip.username = user\nntrip.password = pass\n")
        f.write("mqtt.broker = 127.0.0.1\nmqtt.port = %d\nmqtt.clientname = late\n" % mq)
        f.write("output.port = udp:127.0.0.1:%d\nlog.path = %s\n" % (gport, logs))
        f.write("log.txtfile = true\nlog.matfile = true\nlog.outputfile = true\nprog.runtime = 1000\n")
        f.write("sol.solution_mode = 0\nspp.cfgpath = %s/\n" % os.path.join(ROOT, "data"))
        f.write("sol.atxfile = %s\nsol.dcbfile = %s\n"
                % (os.path.join(ROOT, "data/igs05.atx"), os.path.join(ROOT, "data/P1C12011.DCB")))
        f.write('sol.antname = "TRM29659.00     NONE"\n')
        f.write("sol.reference_position = [-3120170.0, 4086925.0, 3761390.0]\n")
    return path


def run(args, data, work):
    host = own_loopback()
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    procs = []
    gga = []
    try:
        mq = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        open(conf, "w").write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % mq)
        procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: port_open(mq), 10)
        rport, cport, gport = free_port(), free_port(), free_port()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", gport))
        sock.settimeout(0.5)
        stop = threading.Event()

        def capture():
            while not stop.is_set():
                try:
                    gga.append(sock.recv(65536))
                except socket.timeout:
                    pass

        catcher = threading.Thread(target=capture, daemon=True)
        catcher.start()
        ready, done = os.path.join(work, "ready"), os.path.join(work, "done")
        procs.append(subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts/replay.py")] + args.extra + [
                                       "--ubx", os.path.join(data, "ublox.ubx"), "--rtcm", os.path.join(data, "tarvo.rtcm3"),
                                       "--ubx-host", host, "--rtcm-port", str(rport),
                                       "--speed", str(args.speed), "--receiver-lag", str(args.lag), "--settle", str(args.settle),
                                       "--ready", ready, "--done", done],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_for(lambda: os.path.exists(ready), 20):
            raise RuntimeError("the replay did not start")
        procs.append(subprocess.Popen(["str2str", "-in", "tcpcli://127.0.0.1:%d" % rport,
                                       "-out", "ntripc://user:pass@:%d/DEMO" % cport, "-s", "0"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_for(lambda: port_open(cport), 20):
            raise RuntimeError("str2str did not start")
        if args.options:
            program_args = options_args(host, mq, cport, gport, logs)
        else:
            program_args = ["-f", config(work, host, mq, cport, gport, logs)]
        console = open(os.path.join(work, "console.txt"), "w")
        env = dict(os.environ, KERLON_NTRIP_USER="user", KERLON_NTRIP_PASSWORD="pass")
        k = subprocess.Popen([os.path.join(args.build, "src/app/kerlon")] + program_args, stdout=console,
                             stderr=subprocess.STDOUT, env=env)
        while not os.path.exists(done) and k.poll() is None:
            time.sleep(0.5)
        last = int(float(open(done).read().split()[1])) if os.path.exists(done) else None
        previous, stalled = None, 0
        while k.poll() is None and stalled < 15:
            pos = [f for f in os.listdir(logs) if f.startswith("pos_") and f.endswith(".txt")]
            now = None
            if pos:
                lines = open(os.path.join(logs, pos[0])).read().splitlines()
                now = int(float(lines[-1].split("\t")[0])) if lines else None
            if now == last:
                break
            stalled = stalled + 1 if now == previous else 0
            previous = now
            time.sleep(1)
        time.sleep(1)
        k.send_signal(signal.SIGINT)
        k.wait(60)
        time.sleep(1)  # the last datagrams reach the capture
        stop.set()
        catcher.join()
        pos = [f for f in os.listdir(logs) if f.startswith("pos_") and f.endswith(".txt")]
        return (os.path.join(logs, pos[0]) if pos else None), b"".join(gga), os.path.join(work, "console.txt")
    finally:
        end_processes(procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--speed", type=float, default=5)
    ap.add_argument("--set", default="demo", choices=("demo", "1hz"))
    ap.add_argument("--lag", type=float, default=0)
    ap.add_argument("--settle", type=float, default=3, help="replay.py --settle (default 3, as in the demo)")
    ap.add_argument("--keep")
    ap.add_argument("--redate", nargs=2, type=float, metavar=("AT", "BY"),
                    help="replay.py --redate: one correction epoch AT s into the run re-dated BY s")
    ap.add_argument("--redate-count", type=int, default=1, metavar="N",
                    help="replay.py --redate-count: the correction epochs of the N s from AT re-dated")
    ap.add_argument("--redate-first", type=float, metavar="BY",
                    help="replay.py --redate-first: the stream's first correction epoch re-dated BY s")
    ap.add_argument("--pause", nargs=2, type=float, metavar=("FROM", "TO"),
                    help="replay.py --pause: no correction epoch from FROM to TO s into the run")
    ap.add_argument("--rx-redate", nargs=2, type=float, action="append", metavar=("AT", "BY"),
                    help="replay.py --rx-redate: the receiver epoch AT s into the run re-dated BY s (repeatable)")
    ap.add_argument("--rx-swap", type=float, action="append", metavar="AT",
                    help="replay.py --rx-swap: the receiver epochs AT and AT + 1 s into the run swapped (repeatable)")
    ap.add_argument("--rtcm-delay", type=float, default=0, metavar="S",
                    help="replay.py --rtcm-delay: each correction epoch S s of receiver time after its own")
    ap.add_argument("--silence", nargs=2, type=float, action="append", metavar=("FROM", "TO"),
                    help="replay.py --silence: no receiver epoch from FROM to TO s into the run (repeatable)")
    ap.add_argument("--silences", nargs=3, type=int, metavar=("N", "MIN", "MAX"),
                    help="N receiver silences of MIN to MAX s at random (--seed), from 40 s on, at least 30 s apart")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--options", action="store_true",
                    help="run as the demo's first run (\"options\": the command line, asynchronous solving)")
    args = ap.parse_args()
    args.extra = []
    if args.redate:
        args.extra += ["--redate"] + ["%g" % v for v in args.redate] + ["--redate-count", str(args.redate_count)]
    if args.redate_first is not None:
        args.extra += ["--redate-first", "%g" % args.redate_first]
    if args.pause:
        args.extra += ["--pause"] + ["%g" % v for v in args.pause]
    for at, by in args.rx_redate or []:
        args.extra += ["--rx-redate", "%g" % at, "%g" % by]
    for at in args.rx_swap or []:
        args.extra += ["--rx-swap", "%g" % at]
    if args.rtcm_delay:
        args.extra += ["--rtcm-delay", "%g" % args.rtcm_delay]
    silences = [tuple(s) for s in args.silence or []]
    if args.silences:
        n, low, high = args.silences
        rnd = random.Random(args.seed)
        at = 40
        for _ in range(n):
            length = rnd.randint(low, high)
            silences.append((at, at + length))
            at += 30 + length
    for a, b in silences:
        args.extra += ["--silence", "%g" % a, "%g" % b]
    args.build = os.path.abspath(args.build)
    if not need_in_build("late_receiver", args.build, "src/app/kerlon"):
        return 2
    if args.set == "1hz" and streams_tool(args.build) is None:
        need_in_build("late_receiver", args.build, STREAMS)
        return 2
    top = tempfile.mkdtemp(prefix="kerlon_late_receiver_")
    try:
        data = os.path.join(ROOT, "data/demo") if args.set == "demo" else make_1hz(args.build, os.path.join(top, "1hz"))
        work = os.path.join(top, "run")
        os.makedirs(work)
        pos, gga, console = run(args, data, work)
        rows = []
        if pos:
            for line in open(pos):
                f = line.split("\t")
                if len(f) > 2:
                    rows.append(int(f[2]))
        sentences = [s for s in gga.decode(errors="replace").splitlines() if s.startswith("$GPGGA,")]
        text = open(console, errors="replace").read().splitlines()
        said = {what: sum(1 for line in text if what in line) for what in SAID}
        # Each time once, in time order: the position log's receiver times and
        # the GGA sentences' times of day.
        times = [line.split("\t")[0] for line in open(pos)] if pos else []
        clock = [s.split(",")[1] for s in sentences if len(s.split(",")) > 1]
        once = len(set(times)) == len(times)
        increasing = all(b > a for a, b in zip(clock, clock[1:]))
        print("%s%s, receiver %g s late: %d epochs written, %d PPP-RTK (%d fixed), %d GGA at the output port; "
              "position log times %s, GGA times %s; %s"
              % (args.set, " (options)" if args.options else "", args.lag, len(rows), sum(1 for c in rows if c >= 3),
                 sum(1 for c in rows if c >= 4), len(sentences), "each once" if once else "REPEATED",
                 "increasing" if increasing else "NOT INCREASING",
                 ", ".join("%d '%s'" % (n, what) for what, n in said.items() if n)))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            name = "%s-%g%s%s" % (args.set, args.lag, "" if args.settle == 3 else "-settle%g" % args.settle,
                                  "-options" if args.options else "")
            if pos:
                shutil.copy(pos, os.path.join(args.keep, "pos-%s.txt" % name))
            with open(os.path.join(args.keep, "gga-%s.txt" % name), "wb") as f:
                f.write(gga)
            shutil.copy(console, os.path.join(args.keep, "console-%s.txt" % name))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
