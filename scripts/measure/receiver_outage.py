#!/usr/bin/env python3
"""A receiver unplugged for a while and plugged back while the corrections go
on, through the whole program; how soon PPP-RTK positions come back.

A simulated run of the demo's site (data/demo/static_10min.scn with a
correction epoch every --cadence s; kerlon_scenario_streams of the build). The
receiver's epochs go to the program one a second of receiver time at --speed,
through a pseudo-terminal behind a link the program opens (NovAtel binary
logs, or u-blox with --receiver ublox) or, with --link tcp, a TCP port on
loopback. From --at s on the receiver is unplugged for --away s (the
pseudo-terminal closed and its link removed; the TCP connection closed and the
port refusing), then plugged back (a new pseudo-terminal behind the link, the
port listening again) and its epochs go on. The correction epochs go on
throughout, to a loopback NTRIP caster stand-in and, in hybrid mode (the
default), 2 s later again to the MBC device (-M tcp:), as the program's two
correction sources. --cut observations sends each receiver epoch's observation
log (RANGEB, RXM-RAWX) with the logs before it instead of each epoch whole: a
NovAtel epoch's SATXYZ2B then goes with the next, so the epoch before the
outage is handed over only at the return.

Printed: the epochs written and PPP-RTK, the GGA sentences at the output port,
and the seconds from the plug back to the first GGA sentence of PPP-RTK quality
(4 or 5) after it.

  scripts/measure/receiver_outage.py [--build build/rel] [--receiver novatel|ublox] [--link pty|tcp]
                                     [--cut whole|observations] [--sync] [--caster-only] [--cadence 5]
                                     [--speed 1] [--at 60] [--away 60] [--after 60] [--keep DIR]

Everything runs on loopback: the caster stand-in, the MBC device and a TCP
receiver on an address of the run's own. Needs the build's
kerlon_scenario_streams (configure with -DKERLON_TESTS=ON).
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "accuracy"))
import receiver_jump  # noqa: E402
import replay  # noqa: E402
from silent_peer import end_processes, free_port, need_in_build, own_loopback, wait_for  # noqa: E402


class PtyLink:
    """A pseudo-terminal behind a symbolic link; unplugged: closed, the link gone."""

    def __init__(self, path):
        self.path = path
        self.master = None
        self.stop = threading.Event()
        self.plug()

    def plug(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        name = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        os.symlink(name, self.path)
        self.master = master
        threading.Thread(target=self.drain, args=(master,), daemon=True).start()

    def drain(self, master):  # what the program writes to its receiver (its commands)
        while not self.stop.is_set():
            try:
                if not os.read(master, 4096):
                    return
            except OSError:
                return

    def unplug(self):
        os.close(self.master)
        self.master = None
        os.unlink(self.path)

    def send(self, data):
        if self.master is not None:
            try:
                os.write(self.master, data)
            except OSError:
                pass


class TcpLink:
    """A receiver on a TCP port of host (the program takes 4001 for u-blox, 3001 to 3007 for NovAtel);
    unplugged: the connection closed and the port refusing."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.sock = self.conn = None
        self.plug()

    def plug(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(4)
        self.sock = sock
        threading.Thread(target=self.accept, args=(sock,), daemon=True).start()

    def accept(self, sock):
        while True:
            try:
                c, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self.drain, args=(c,), daemon=True).start()
            self.conn = c

    @staticmethod
    def drain(c):  # what the program writes to its receiver (its commands)
        while True:
            try:
                if not c.recv(4096):
                    return
            except OSError:
                return

    def unplug(self):
        self.sock.close()
        conn, self.conn = self.conn, None
        if conn:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def send(self, data):
        if self.conn and data:
            try:
                self.conn.sendall(data)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    receiver_jump.add_program_options(ap)
    ap.add_argument("--link", choices=("pty", "tcp"), default="pty")
    ap.add_argument("--cadence", type=int, default=5, help="a correction epoch every CADENCE s")
    ap.add_argument("--speed", type=float, default=1)
    ap.add_argument("--at", type=int, default=60, help="s into the run the receiver is unplugged")
    ap.add_argument("--away", type=int, default=60, help="s it stays unplugged")
    ap.add_argument("--after", type=int, default=60, help="s of the run after it is plugged back")
    ap.add_argument("--keep", help="keep the run's folder (logs, console) here")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if not need_in_build("receiver_outage", a.build, "src/app/kerlon", receiver_jump.STREAMS):
        return 2

    seconds = a.at + a.away + a.after
    top = tempfile.mkdtemp(prefix="kerlon_receiver_outage_")
    procs = []
    link = None
    try:
        receiver_jump.simulate(a.build, os.path.join(top, "now"), "2021-04-28 19:00:00", 43, seconds + 10, a.cadence)
        cut = receiver_jump.novatel_epochs if a.receiver == "novatel" else receiver_jump.ublox_epochs
        name = "novatel.bin" if a.receiver == "novatel" else "ublox.ubx"
        rx = cut(open(os.path.join(top, "now", name), "rb").read(), a.cut)
        corr = dict((int(t), b) for t, b in replay.rtcm_epochs(open(os.path.join(top, "now", "tarvo.rtcm3"), "rb").read()))
        t0 = int(rx[0][0])

        host = own_loopback()
        caster = receiver_jump.Server(host, b"ICY 200 OK\r\n\r\n")
        mbc = None if a.caster_only else receiver_jump.Server(host)
        gport = free_port()
        gsock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        gsock.bind(("127.0.0.1", gport))
        gsock.settimeout(0.5)
        gga = []  # (arrival, sentence)
        stop = threading.Event()

        def capture():
            while not stop.is_set():
                try:
                    data = gsock.recv(65536)
                except socket.timeout:
                    continue
                now = time.monotonic()
                gga.extend((now, s) for s in data.decode(errors="replace").splitlines() if s.startswith("$GPGGA,"))

        threading.Thread(target=capture, daemon=True).start()
        if a.link == "pty":
            link = PtyLink(os.path.join(top, "receiver"))
            device = link.path
        else:
            link = TcpLink(host, 4001 if a.receiver == "ublox" else 3001)
            device = "tcp:%s:%d" % (host, link.port)
        logs = os.path.join(top, "logs")
        os.makedirs(logs)
        args = receiver_jump.program(a, device, host, caster, mbc, gport, logs)
        console_path = os.path.join(top, "console.txt")
        console = open(console_path, "w")
        procs.append(subprocess.Popen(args, stdout=console, stderr=subprocess.STDOUT))
        if not wait_for(lambda: caster.conn and (mbc is None or mbc.conn)
                        and "Coorndiate System" in open(console_path).read(), 60):
            sys.exit("receiver_outage.py: the program did not connect its correction sources; its console "
                     "ends:\n" + "".join(open(console_path).readlines()[-15:]))
        if a.link == "tcp" and not wait_for(lambda: link.conn, 30):
            sys.exit("receiver_outage.py: the program did not connect its receiver")
        time.sleep(1)
        plugged = None
        sent_corr = []
        for s in range(seconds):
            t = t0 + s
            sent_corr.append(corr.get(t, b""))
            caster.send(sent_corr[-1])
            if mbc and s >= 2:
                mbc.send(sent_corr[s - 2])
            if s == a.at:
                link.unplug()
            if s == a.at + a.away:
                link.plug()
                plugged = time.monotonic()
            if not a.at <= s < a.at + a.away:
                link.send(rx[s][1])
            time.sleep(1.0 / a.speed)
        codes = [int(f[2]) for f in receiver_jump.end_run(procs[0], stop, logs) if len(f) >= 3]
        back = [arrival for arrival, sentence in gga
                if arrival > plugged and len(sentence.split(",")) > 6 and sentence.split(",")[6] in ("4", "5")]
        said = open(console_path).read()
        print("%s over %s, cut %s, %s, %s, corrections every %d s, away %d s: written %d, PPP-RTK %d, GGA %d; "
              "PPP-RTK %s after the plug back; 'handed over' %d, 'reset interval' %d"
              % (a.receiver, a.link, a.cut, "sync" if a.sync else "async", "caster" if a.caster_only else "hybrid",
                 a.cadence, a.away, len(codes), sum(1 for c in codes if c >= 3), len(gga),
                 "%.1f s" % (back[0] - plugged) if back else "never",
                 said.count("handed over without satellite positions"), said.count("reset interval")))
        if a.keep:
            shutil.copytree(top, a.keep, dirs_exist_ok=True)
    finally:
        if isinstance(link, PtyLink):
            link.stop.set()
        end_processes(procs)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
