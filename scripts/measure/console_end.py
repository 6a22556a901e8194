#!/usr/bin/env python3
"""The end of a run whose console is read slowly (docs/measurements.md, "The
console"): standard output and error of the Release program go into one pipe
that a reader takes at a fixed rate; the receiver is a pseudo-terminal (so the
run starts), corrections from the caster only (-S p, nobody listening), the
broker absent.

  config   a -f file of 20,000 lines that do not parse (a log passed by
           mistake); SIGTERM 0.5 s after the start. Prints the notices and the
           bytes of output, whether "  stopping..." stands on a line of its own
           and the output ends with a line end, and the exit code and the time
           from SIGTERM to the exit.
  refused  the same file followed by "mqtt.port = abc": the exit code, the time
           from the start to the exit, and whether the refusal line was shown.
  rmode    40,000 R-Mode sentences without checksum written to the R-Mode port
           (a second pseudo-terminal) after the banner, each refused with a line
           (about 1.6 MB); SIGTERM 0.5 s after the last is taken. Prints the
           time from SIGTERM to the exit, the stopping line, and the end's
           "lines dropped at the end" line.

  scripts/measure/console_end.py config --rate 100 [--runs 3] [--build build/rel]
  scripts/measure/console_end.py rmode --rate 0          (0: a reader that keeps up)
"""

import argparse
import os
import pty
import signal
import subprocess
import tempfile
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s  # bound, never listening: connects are refused


class Reader(threading.Thread):
    """Reads the pipe at rate kB/s (0: as fast as it comes)."""

    def __init__(self, fd, rate):
        super().__init__(daemon=True)
        self.fd, self.rate, self.data = fd, rate, bytearray()

    def run(self):
        step = 0.01
        while True:
            n = int(self.rate * 1000 * step) if self.rate else 65536
            try:
                chunk = os.read(self.fd, max(1, n))
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk
            if self.rate:
                time.sleep(step)


def one(args, work):
    program = os.path.join(args.build, "src/app/kerlon")
    rcv_master, rcv_slave = pty.openpty()
    tty.setraw(rcv_slave)
    rm_master, rm_slave = pty.openpty()
    tty.setraw(rm_slave)
    caster, broker = closed_port(), closed_port()
    cmd = [program, "-d", os.ttyname(rcv_slave), "-S", "p", "-N", "127.0.0.1:%d" % caster.getsockname()[1],
           "-b", "127.0.0.1", "-p", str(broker.getsockname()[1]), "-O", "udp:127.0.0.1:9", "-k", work,
           "-j", os.ttyname(rm_slave)]
    if args.case in ("config", "refused"):
        cfg = os.path.join(work, "log.cfg")
        with open(cfg, "w") as f:
            for i in range(20000):
                f.write("21:39:%02d epoch %d solved\n" % (i % 60, i))
            if args.case == "refused":
                f.write("mqtt.port = abc\n")
        cmd += ["-f", cfg]
    r, w = os.pipe()
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=w, stderr=w, stdin=subprocess.DEVNULL)
    os.close(w)
    reader = Reader(r, args.rate)
    reader.start()
    sigterm = None
    if args.case in ("config", "refused"):
        while p.poll() is None and time.monotonic() - start < 0.5:
            time.sleep(0.01)
    else:
        while b"Coorndiate System" not in reader.data and p.poll() is None:
            time.sleep(0.05)
        flood = b"$XY\n" * 40000
        os.set_blocking(rm_master, False)
        sent = 0
        while sent < len(flood) and p.poll() is None:
            try:
                sent += os.write(rm_master, flood[sent:])
            except BlockingIOError:
                time.sleep(0.001)
        time.sleep(0.5)
    if p.poll() is None:
        sigterm = time.monotonic()
        p.send_signal(signal.SIGTERM)
    rc = p.wait(120)
    end = time.monotonic()
    reader.join(30)
    out = reader.data.decode("utf-8", "replace")
    for fd in (rcv_master, rcv_slave, rm_master, rm_slave, r):
        try:
            os.close(fd)
        except OSError:
            pass
    caster.close(), broker.close()
    lines = out.split("\n")
    notices = sum(1 for l in lines if l.startswith("CFGReader::"))
    stopping = any(l == "  stopping..." for l in lines)
    dropped = [l for l in lines if "lines dropped at the end" in l]
    refusal = "kerlon: configuration key mqtt.port: not a port number (1 to 65535); see kerlon -h"
    text = "exit %d %.2f s after %s; %d bytes of output, %d notice lines; \"  stopping...\" on a line of its own: %s; " \
           "ends with a line end: %s" % (rc, end - (sigterm or start), "SIGTERM" if sigterm else "the start", len(reader.data),
                                         notices, "yes" if stopping else "no", "yes" if out.endswith("\n") else "no")
    if args.case == "refused":
        text += "; refusal shown: %s" % ("yes" if refusal in out else "no")
    if dropped:
        text += "; " + dropped[-1]
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["config", "refused", "rmode"])
    ap.add_argument("--rate", type=float, default=100, help="kB/s the reader takes (0: all)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    args = ap.parse_args()
    for i in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="kerlon_console_end_") as work:
            print("%s at %g kB/s, run %d: %s" % (args.case, args.rate, i + 1, one(args, work)))


if __name__ == "__main__":
    main()
