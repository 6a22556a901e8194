#!/usr/bin/env python3
"""How long SIGTERM takes to end a run whose Internet probe is held up.

The receiver (-d tcp:receiver.test:3005) is found through the run's hosts file
and accepts without sending; the probe's host (KERLON_PROBE_HOST=probe.test) is
asked of a name server that reads nothing (options timeout:2 attempts:2), and
the probe's address is a port 80 whose accept queue is full, so its connects
get no answer. The program runs in a mount namespace of its own (as root) with
that resolv.conf and hosts file; every address is a loopback address of the
run's own, so runs may go side by side. Prints the signal time, the exit status
and the seconds from SIGTERM to the exit.

  scripts/measure/probe_signal.py [--build build/rel] SECONDS [extra program arguments]
"""
import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("seconds", type=float, help="SIGTERM this long after the start")
    ap.add_argument("extra", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    own = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ns.bind((own, 53))  # reads nothing
    receiver = socket.socket()
    receiver.bind((own, 3005))
    receiver.listen(4)
    held = []

    def accept():
        while True:
            try:
                held.append(receiver.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    full = socket.socket()  # port 80 whose accept queue is full: SYNs dropped
    full.bind((own, 80))
    full.listen(0)
    fill = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((own, 80))
        except BlockingIOError:
            pass
        fill.append(s)
    time.sleep(0.3)
    work = tempfile.mkdtemp(prefix="kerlon_probe_signal_")
    try:
        with open(os.path.join(work, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:2\n" % own)
        with open("/etc/hosts") as src, open(os.path.join(work, "hosts"), "w") as f:
            f.write(src.read() + "%s receiver.test\n" % own)
        args = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"', "sh",
                os.path.join(work, "resolv.conf"), os.path.join(work, "hosts"),
                os.path.join(a.build, "src/app/kerlon"), "-b", "127.0.0.1", "-p", "1", "-j", "ttyKERLONABSENT", "-x",
                "-z", "-k", os.path.join(work, "logs"), "-N", "127.0.0.1:1", "-O", "udp:127.0.0.1:9",
                "-d", "tcp:receiver.test:3005"] + a.extra
        env = dict(os.environ, KERLON_PROBE_HOST="probe.test", KERLON_PROBE_ADDRESS=own)
        t0 = time.time()
        with open(os.path.join(work, "out"), "w") as out, open(os.path.join(work, "err"), "w") as err:
            p = subprocess.Popen(args, stdout=out, stderr=err, cwd=work, env=env)
            while time.time() - t0 < a.seconds and p.poll() is None:
                time.sleep(0.01)
            t = time.time()
            p.send_signal(signal.SIGTERM)
            p.wait()
        print("SIGTERM at %.1f s: exit %d %.2f s after it" % (a.seconds, p.returncode, time.time() - t), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
