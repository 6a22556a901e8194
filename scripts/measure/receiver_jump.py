#!/usr/bin/env python3
"""A receiver and its corrections switched to the same place an hour earlier
and back again (a replay started again), through the whole program.

Two simulated runs of the demo's site (data/demo/static_10min.scn with a
correction epoch every second; kerlon_scenario_streams of the build): the run
itself and one starting --hour s earlier (another seed). The receiver's epochs
go to the program through a pseudo-terminal (NovAtel binary logs, or u-blox
with --receiver ublox), one a second of receiver time at --speed, those of
the earlier run from --back-at to --forward-at s into the run (with its
ephemerides again at the switch, as a receiver started again sends them); the
correction epochs of the same run go out just before their receiver epoch to
a loopback NTRIP caster stand-in and, in hybrid mode (the default), 2 s later
again to the MBC device (-M tcp:), as the program's two correction sources.
--cut observations sends each receiver epoch's observation log (RANGEB,
RXM-RAWX) with the logs before it instead of each epoch whole, as
scripts/replay.py cuts a u-blox stream: a NovAtel epoch's SATXYZ2B and GPGSV
then go out with the next epoch, and the epoch before a switch never gets
them.

Printed: the epochs sent, of them whole (every log of the epoch sent), the
epochs in the position log and the GGA sentences that reached the output port,
the epochs sent whole that were not written, the PPP-RTK epochs, and the
console lines of epochs handed over without satellite positions, of the
receiver's time moved and of filter restarts ("reset interval").

  scripts/measure/receiver_jump.py [--build build/rel] [--receiver novatel|ublox] [--cut whole|observations]
                                   [--sync] [--caster-only] [--speed 5] [--seconds 180]
                                   [--back-at 60] [--forward-at 120] [--hour 3600] [--keep DIR]

Everything runs on loopback: the caster stand-in and the MBC device on an
address of the run's own.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "accuracy"))
import replay  # noqa: E402
from silent_peer import end_processes, free_port, need_in_build, own_loopback, wait_for  # noqa: E402

STREAMS = "tests/support/tools/kerlon_scenario_streams"
NOVATEL_SYNC = b"\xaa\x44\x12"
RANGE, GPSEPHEM, SATXYZ2 = 43, 7, 1451


def simulate(build, folder, start, seed, seconds, cadence=1):
    src = open(os.path.join(ROOT, "data/demo/static_10min.scn")).read()
    src = re.sub(r"(?m)^corrections .*$", "corrections %d" % cadence, src)
    src = re.sub(r"(?m)^start .*$", "start " + start, src)
    src = re.sub(r"(?m)^duration .*$", "duration %d" % seconds, src)
    src = re.sub(r"(?m)^seed .*$", "seed %d" % seed, src)
    src = re.sub(r"(?m)^antex .*$", "antex " + os.path.join(ROOT, "data/igs05.atx"), src)
    os.makedirs(folder, exist_ok=True)
    scn = os.path.join(folder, "scenario.scn")
    open(scn, "w").write(src)
    subprocess.run([os.path.join(build, STREAMS), scn, folder, "--novatel"],
                   check=True, stdout=subprocess.DEVNULL)


def novatel_records(data):
    """[(kind, time, bytes)]: each binary log (kind its id, time its header's)
    and each run of bytes between them (NMEA sentences: kind None)."""
    out = []
    i = 0
    while i < len(data):
        if data[i:i + 3] != NOVATEL_SYNC:
            j = data.find(NOVATEL_SYNC, i)
            j = len(data) if j < 0 else j
            out.append((None, None, data[i:j]))
            i = j
            continue
        end = i + data[i + 3] + struct.unpack_from("<H", data, i + 8)[0] + 4
        kind = struct.unpack_from("<H", data, i + 4)[0]
        out.append((kind, struct.unpack_from("<I", data, i + 16)[0] / 1000.0, data[i:end]))
        i = end
    return out


def novatel_epochs(data, cut):
    """[(time, bytes, ephemerides)]: per epoch its bytes (cut after its
    SATXYZ2B, or after its RANGEB) and the GPSEPHEMB logs among them."""
    epochs, piece, eph = [], b"", b""
    for kind, t, b in novatel_records(data):
        piece += b
        if kind == GPSEPHEM:
            eph += b
        if kind == (SATXYZ2 if cut == "whole" else RANGE):
            epochs.append((t, piece, eph))
            piece, eph = b"", b""
    return epochs


def novatel_whole(sent):
    """The receiver times whose RANGEB and SATXYZ2B were both sent."""
    logs = set((kind, t) for kind, t, _ in novatel_records(sent))
    return set(t for kind, t in logs if kind == RANGE and (SATXYZ2, t) in logs)


def ublox_epochs(data, cut):
    """[(time, bytes, ephemeris frames)] of a u-blox stream: each RXM-RAWX with
    the frames before it (its NAV-POSECEF goes with the next), or each epoch up
    to its NAV-POSECEF."""
    out = []
    for t, b in replay.ubx_epochs(data):
        out.append((t % replay.WEEK_SECONDS, b))
    if cut == "whole":  # the NAV-POSECEF after each RXM-RAWX back with its epoch
        moved = []
        for t, b in out:
            if moved and b.startswith(b"\xb5\x62\x01\x01"):  # NAV-POSECEF
                n = 8 + struct.unpack_from("<H", b, 4)[0]
                moved[-1] = (moved[-1][0], moved[-1][1] + b[:n])
                b = b[n:]
            moved.append((t, b))
        out = moved
    # The frames with ephemeris subframes (RXM-SFRBX) of each piece.
    withEph = []
    for t, b in out:
        eph, i = b"", 0
        while i + 8 <= len(b):
            if b[i:i + 2] == replay.UBX_SYNC:
                n = 8 + struct.unpack_from("<H", b, i + 4)[0]
                if (b[i + 2], b[i + 3]) == (0x02, 0x13):
                    eph += b[i:i + n]
                i += n
            else:
                i += 1
        withEph.append((t, b, eph))
    return withEph


class Server:
    """Accepts connections on (host, port); the newest is the one written to.
    reply: bytes sent first to each (the caster's answer)."""

    def __init__(self, host, reply=None):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.conn = None
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            if self.reply:
                c.settimeout(5)
                try:
                    c.recv(4096)
                    c.sendall(self.reply)
                except OSError:
                    continue
            self.conn = c

    def send(self, data):
        if self.conn and data:
            try:
                self.conn.sendall(data)
            except OSError:
                pass


def add_program_options(ap):
    """The options of the program's run: build, receiver, cut, solving, correction sources."""
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--receiver", choices=("novatel", "ublox"), default="novatel")
    ap.add_argument("--cut", choices=("whole", "observations"), default="whole")
    ap.add_argument("--sync", action="store_true", help="synchronous solving (-s 0) instead of asynchronous")
    ap.add_argument("--caster-only", action="store_true", help="-S p: the caster alone, no MBC device")


def program(a, device, host, caster, mbc, gport, logs):
    """The program's command line: the receiver on device, the caster stand-in (and the MBC device) on
    host, GGA sentences to the UDP port gport, logs into logs."""
    args = [os.path.join(a.build, "src/app/kerlon")] + (["-u"] if a.receiver == "ublox" else []) + [
        "-d", device, "-S", "p" if a.caster_only else "h", "-N", "%s:%d" % (host, caster.port),
        "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", str(free_port()), "-j", "ttyKERLONABSENT",
        "-O", "udp:127.0.0.1:%d" % gport, "-x", "-o", "-k", logs, "-y", os.path.join(ROOT, "data/igs05.atx"),
        "-c", os.path.join(ROOT, "data/P1C12011.DCB"), "-R", "TRM29659.00     NONE",
        "-P", "[-3120170.0, 4086925.0, 3761390.0]", "-s", "0" if a.sync else "1"]
    if mbc:
        args += ["-M", "tcp:%s:%d" % (host, mbc.port)]
    return args


def end_run(program, stop, logs):
    """Ends the program (SIGINT) 3 s after the last epoch, then the capture (stop); the fields of each
    line of its position log."""
    time.sleep(3)
    program.send_signal(signal.SIGINT)
    program.wait(60)
    time.sleep(1)
    stop.set()
    pos = [f for f in os.listdir(logs) if f.startswith("pos_")]
    return [line.split() for line in open(os.path.join(logs, pos[0])).read().splitlines()] if pos else []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_options(ap)
    ap.add_argument("--speed", type=float, default=5)
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--back-at", type=int, default=60)
    ap.add_argument("--forward-at", type=int, default=120)
    ap.add_argument("--hour", type=int, default=3600, help="how far back the earlier run starts, s")
    ap.add_argument("--keep", help="keep the run's folder (logs, console) here")
    a = ap.parse_args()
    if not need_in_build("receiver_jump", os.path.abspath(a.build), "src/app/kerlon", STREAMS):
        return 2

    top = tempfile.mkdtemp(prefix="kerlon_receiver_jump_")
    procs = []
    try:
        h = 19 * 3600 - a.hour
        simulate(a.build, os.path.join(top, "now"), "2021-04-28 19:00:00", 43, a.seconds + 10)
        earlier = "2021-04-28 %02d:%02d:%02d" % (h // 3600, h % 3600 // 60, h % 60)
        simulate(a.build, os.path.join(top, "earlier"), earlier, 44, a.seconds + 10)
        cut = novatel_epochs if a.receiver == "novatel" else ublox_epochs
        name = "novatel.bin" if a.receiver == "novatel" else "ublox.ubx"
        rx = {k: cut(open(os.path.join(top, k, name), "rb").read(), a.cut) for k in ("now", "earlier")}
        corr = {k: dict((int(t), b) for t, b in replay.rtcm_epochs(open(os.path.join(top, k, "tarvo.rtcm3"), "rb").read()))
                for k in ("now", "earlier")}
        plan = []  # (receiver time, bytes, correction bytes)
        for s in range(a.seconds):
            k = "earlier" if a.back_at <= s < a.forward_at else "now"
            t, b, _ = rx[k][s]
            if s == a.back_at:  # the receiver started again sends its ephemerides again
                b = b"".join(e for _, _, e in rx["earlier"][:s + 1]) + b
            plan.append((t, b, corr[k].get(int(t), b"")))
        sentWhole = (novatel_whole(b"".join(b for _, b, _ in plan)) if a.receiver == "novatel"
                     else set(t for t, _, _ in plan))

        host = own_loopback()
        caster = Server(host, b"ICY 200 OK\r\n\r\n")
        mbc = None if a.caster_only else Server(host)
        gport = free_port()
        gsock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        gsock.bind(("127.0.0.1", gport))
        gsock.settimeout(0.5)
        gga = []
        stop = threading.Event()

        def capture():
            while not stop.is_set():
                try:
                    gga.append(gsock.recv(65536))
                except socket.timeout:
                    pass

        threading.Thread(target=capture, daemon=True).start()
        master, slave = os.openpty()
        tty.setraw(slave)

        def drain():  # what the program writes to its receiver (its commands)
            while not stop.is_set():
                try:
                    os.read(master, 4096)
                except OSError:
                    return

        logs = os.path.join(top, "logs")
        os.makedirs(logs)
        args = program(a, os.ttyname(slave), host, caster, mbc, gport, logs)
        console_path = os.path.join(top, "console.txt")
        console = open(console_path, "w")
        procs.append(subprocess.Popen(args, stdout=console, stderr=subprocess.STDOUT))
        threading.Thread(target=drain, daemon=True).start()
        if not wait_for(lambda: caster.conn and (mbc is None or mbc.conn)
                        and "Coorndiate System" in open(console_path).read(), 60):
            raise RuntimeError("the program did not connect its correction sources")
        time.sleep(1)
        for s, (t, b, c) in enumerate(plan):
            caster.send(c)
            if mbc and s >= 2:
                mbc.send(plan[s - 2][2])
            os.write(master, b)
            time.sleep(1.0 / a.speed)
        written, codes = {}, []
        for f in end_run(procs[0], stop, logs):
            if len(f) >= 3:
                written[int(float(f[0]))] = written.get(int(float(f[0])), 0) + 1
                codes.append(int(f[2]))
        said = open(console_path).read()
        whole = [int(t) for t, _, _ in plan if t in sentWhole]
        lost = [(s, int(t)) for s, (t, _, _) in enumerate(plan) if t in sentWhole and int(t) not in written]
        print("%s, cut %s, %s, %s: sent %d, whole %d, written %d (twice %d), GGA %d, whole not written %s, "
              "PPP-RTK %d; handed over %d, moves of the receiver's time %d, reset interval %d"
              % (a.receiver, a.cut, "sync" if a.sync else "async", "caster" if a.caster_only else "hybrid",
                 len(plan), len(whole), len(codes), sum(1 for n in written.values() if n > 1),
                 sum(x.count(b"GGA,") for x in gga), lost or "none", sum(1 for c in codes if c >= 3),
                 said.count("handed over without satellite positions"), said.count("the receiver's time moved"),
                 said.count("reset interval")))
        if a.keep:
            shutil.copytree(top, a.keep, dirs_exist_ok=True)
    finally:
        end_processes(procs)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
