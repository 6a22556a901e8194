#!/usr/bin/env python3
"""A peer that accepts every connection and closes it at once, as the program
sees it (docs/measurements.md, "Lost devices"). Prints when the program
connected (s after its start) and counts its recovery lines.

  output    -O tcp:ADDR:PORT to the closing peer; the receiver is the demo's
            u-blox stream (scripts/replay.py on port 4001 of a loopback address
            of the run's own) at one epoch a second, -S p without a caster, so
            that a GGA sentence of each single-point epoch goes to the port.
  receiver  -d tcp:ADDR:3006 (NovAtel binary) to the closing peer, -S p,
            -O udp:127.0.0.1:PORT, -j ttyKERLONABSENT; every connection gets
            the start-up or return configuration, which the peer does not take.

SIGINT goes --seconds after the start (default 80 for output, 130 for receiver).

  scripts/measure/closing_peer.py output
  scripts/measure/closing_peer.py receiver --seconds 130 [--build build/rel]
"""

import argparse
import os
import random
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


def own_address():
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))


def closing_peer(host, port, t0, times, stop):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(8)
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        times.append(time.monotonic() - t0)
        c.close()
    s.close()



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["output", "receiver"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--seconds", type=float)
    args = ap.parse_args()
    seconds = args.seconds or (80 if args.case == "output" else 130)
    program = os.path.join(args.build, "src/app/kerlon")
    host = own_address()
    work = tempfile.mkdtemp(prefix="kerlon_closing_")
    stop = threading.Event()
    times = []
    procs = []
    rtcm = None
    try:
        port = 3006 if args.case == "receiver" else free_port()
        t0 = time.monotonic()
        peer = threading.Thread(target=closing_peer, args=(host, port, t0, times, stop), daemon=True)
        peer.start()
        time.sleep(0.3)
        udp = free_port()
        if args.case == "output":
            rport = free_port()
            ready = os.path.join(work, "ready")
            procs.append(subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts/replay.py"),
                                           "--ubx", os.path.join(ROOT, "data/demo/ublox.ubx"),
                                           "--rtcm", os.path.join(ROOT, "data/demo/tarvo.rtcm3"),
                                           "--ubx-host", host, "--rtcm-port", str(rport), "--speed", "1",
                                           "--ready", ready], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            while not os.path.exists(ready):
                time.sleep(0.1)
            rtcm = socket.create_connection(("127.0.0.1", rport))  # the replay's clock needs both clients
            threading.Thread(target=lambda: [None for _ in iter(lambda: rtcm.recv(65536), b"")], daemon=True).start()
            cmd = [program, "-u", "-d", "tcp:%s:4001" % host, "-S", "p", "-O", "tcp:%s:%d" % (host, port),
                   "-k", work, "-b", "127.0.0.1", "-p", str(free_port())]
        else:
            cmd = [program, "-d", "tcp:%s:%d" % (host, port), "-S", "p", "-O", "udp:127.0.0.1:%d" % udp,
                   "-j", "ttyKERLONABSENT", "-k", work, "-b", "127.0.0.1", "-p", str(free_port())]
        out, err = open(os.path.join(work, "out.txt"), "w"), open(os.path.join(work, "err.txt"), "w")
        start = time.monotonic()
        k = subprocess.Popen(cmd, stdout=out, stderr=err)
        time.sleep(max(0.0, seconds - (time.monotonic() - start)))
        k.send_signal(signal.SIGINT)
        rc = k.wait(60)
        stop.set()
        out.close(), err.close()
        o, e = open(os.path.join(work, "out.txt")).read(), open(os.path.join(work, "err.txt")).read()
        print("connections at (s after the start): " + ", ".join("%.1f" % (t - (start - t0)) for t in times))
        print("connections at (s after the first): " + ", ".join("%.1f" % (t - times[0]) for t in times))
        print("%d connections in %.0f s; exit %d" % (len(times), seconds, rc))
        if args.case == "output":
            for text in ("[INFO] Output device lost, reopening...", "[INFO] Output device is back",
                         "[INFO] Output device connected"):
                print("%4d x %s" % (o.count(text), text))
        else:
            for text in ("[INFO] GPS Receiver lost, reopening...", "[INFO] GPS Receiver is back",
                         "[INFO] GPS Receiver configuration could not be sent", "[INFO] GPS Receiver configured again"):
                print("%4d x %s" % (o.count(text), text))
            text = "Novatel::configure: the configuration could not be written"
            print("%4d x %s (standard error)" % (e.count(text), text))
    finally:
        stop.set()
        for p in procs:
            p.terminate()
            p.wait(10)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
