#!/usr/bin/env python3
"""A UDP output port named by a host name that the name server does not answer,
and whose name comes back in the hosts file (docs/measurements.md, "Host
names"). Needs root: the program runs in a mount namespace of its own whose
resolv.conf names a name server on port 53 of a loopback address of the run's
own that notes every query and answers none (options timeout:5 attempts:2, as
glibc's defaults give about 10 s a look-up) and whose hosts file is this
machine's, without the name at first.

The receiver is the demo's u-blox stream (scripts/replay.py at one epoch a
second, on port 4001 of a loopback address of the run's own), -S p without a
caster, -O udp:consumer.test:PORT with -F 0: one GGA sentence a second. The
name enters the hosts file --back seconds after the start (default 40); the run
ends --after seconds later (default 40). Prints the times of the name server's
queries (s after the start) and when the first datagram reached the consumer,
also counted from the name's return.

  scripts/measure/udp_name_return.py [--build build/rel] [--back 40] [--after 40]
"""

import argparse
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "accuracy"))
from silent_peer import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MNT_NS = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'


def own():
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))



def note(sock, t0, times, stop):
    while not stop.is_set():
        r, _, _ = select.select([sock], [], [], 0.1)
        if r:
            sock.recvfrom(65536)
            times.append(time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--back", type=float, default=40)
    ap.add_argument("--after", type=float, default=40)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kerlon_udpname_")
    stop = threading.Event()
    procs = []
    try:
        ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ns_address = own()
        ns.bind((ns_address, 53))
        resolv, hosts = os.path.join(work, "resolv.conf"), os.path.join(work, "hosts")
        open(resolv, "w").write("nameserver %s\noptions timeout:5 attempts:2\n" % ns_address)
        machine = open("/etc/hosts").read()
        open(hosts, "w").write(machine)
        consumer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        consumer.bind(("127.0.0.1", 0))
        host = own()
        rport = free_port()
        ready = os.path.join(work, "ready")
        procs.append(subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts/replay.py"),
                                       "--ubx", os.path.join(ROOT, "data/demo/ublox.ubx"),
                                       "--rtcm", os.path.join(ROOT, "data/demo/tarvo.rtcm3"),
                                       "--ubx-host", host, "--rtcm-port", str(rport), "--speed", "1",
                                       "--ready", ready], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        while not os.path.exists(ready):
            time.sleep(0.1)
        rtcm = socket.create_connection(("127.0.0.1", rport))
        threading.Thread(target=lambda: [None for _ in iter(lambda: rtcm.recv(65536), b"")], daemon=True).start()
        queries, datagrams = [], []
        program = os.path.join(args.build, "src/app/kerlon")
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", MNT_NS, "sh", resolv, hosts, program,
               "-u", "-d", "tcp:%s:4001" % host, "-S", "p", "-O", "udp:consumer.test:%d" % consumer.getsockname()[1],
               "-k", work, "-b", "127.0.0.1", "-p", str(free_port())]
        out = open(os.path.join(work, "out.txt"), "w")
        t0 = time.monotonic()
        threading.Thread(target=note, args=(ns, t0, queries, stop), daemon=True).start()
        threading.Thread(target=note, args=(consumer, t0, datagrams, stop), daemon=True).start()
        k = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        time.sleep(args.back)
        with open(hosts, "w") as f:  # in place: the bind mount keeps the file
            f.write(machine + "127.0.0.1 consumer.test\n")
        back = time.monotonic() - t0
        time.sleep(args.after)
        k.send_signal(signal.SIGTERM)
        rc = k.wait(60)
        stop.set()
        out.close()
        lines = [l for l in open(os.path.join(work, "out.txt")).read().splitlines() if "Output device" in l]
        print("queries to the name server at (s after the start): " + ", ".join("%.1f" % t for t in queries))
        print("name in the hosts file from %.1f s" % back)
        first = [t for t in datagrams if t >= back]
        print("datagrams before it: %d; first datagram after it at %s s (%s s after the name came back); "
              "%d datagrams after it; exit %d" % (
                  len(datagrams) - len(first), "%.1f" % first[0] if first else "none",
                  "%.1f" % (first[0] - back) if first else "-", len(first), rc))
        for l in lines:
            print("  " + l)
    finally:
        stop.set()
        for p in procs:
            p.terminate()
            p.wait(10)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
