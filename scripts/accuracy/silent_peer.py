#!/usr/bin/env python3
"""Start-up and end of kerlon against a peer whose host does not answer
connects (switched off, or behind a firewall that drops them; on loopback a
listener whose accept queue is full, so that the kernel drops every SYN).

  output    the demo's u-blox receiver (through a pseudo-terminal) and its
            corrections (scripts/replay.py, str2str as caster), -F 5, and
            `-O tcp:` to the silent port; prints the time from the start to
            the banner, the receiver epochs sent and those in the position
            log, and the exit code and time to exit after SIGTERM.
  receiver  `-d tcp:ADDR:3005` to the silent port (ADDR a loopback address of
            the run's own); prints the exit code and time to exit.

SIGTERM goes --signal-at seconds after the start, or (output, without it)
once the replay has sent everything.

  scripts/accuracy/silent_peer.py output --minutes 2 --speed 1
  scripts/accuracy/silent_peer.py output --signal-at 2
  scripts/accuracy/silent_peer.py --build build/rel receiver --signal-at 12

--build (default build/rel) is the build of the program; a folder with no
build yet is configured as a Release build first, and the program is built
there before the run. The run's temporary folder is removed at its end.
"""

import argparse
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BANNER = b"Coorndiate System"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def silent_port(host, port):
    """A listener whose connects get no answer: backlog 0, its one queue place
    taken by a connection of its own. Returns the sockets to keep."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(0)
    filler = socket.socket()
    filler.setblocking(False)
    filler.connect_ex(listener.getsockname())
    select.select([], [filler], [], 30)
    return listener, filler


def wait_for(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def bridge(port, master, stop):
    """Copies the replay's receiver stream into the terminal."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    while not stop.is_set():
        r, _, _ = select.select([s, master], [], [], 0.1)
        if s in r:
            data = s.recv(65536)
            if not data:
                break
            os.write(master, data)
        if master in r:
            try:
                os.read(master, 65536)  # what the program writes back
            except OSError:
                pass
    s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("case", choices=["output", "receiver"])
    ap.add_argument("--signal-at", type=float, help="s after the start (default: output at the replay's end)")
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--speed", type=float, default=1)
    a = ap.parse_args()
    if a.case == "receiver" and a.signal_at is None:
        ap.error("receiver needs --signal-at")

    # The accuracy scripts' build step: configures a Release build where there is none.
    built = subprocess.run(["bash", "-c", 'root="$1"; . "$1/scripts/accuracy/build.sh" && build_targets "$2" kerlon',
                            "build", ROOT, a.build])
    if built.returncode != 0:
        print("silent_peer: the program could not be built in %s" % a.build, file=sys.stderr)
        return 2
    kerlon = os.path.join(a.build, "src/app/kerlon")
    work = tempfile.mkdtemp(prefix="kerlon_silent_")
    try:
        return run(a, kerlon, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(a, kerlon, work):
    logs = os.path.join(work, "logs")
    closed = free_port()  # nothing listens: no broker
    procs = []
    stop = threading.Event()
    if a.case == "receiver":
        host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
        keep = silent_port(host, 3005)
        args = ["-d", "tcp:%s:3005" % host, "-S", "p", "-N", "127.0.0.1:%d" % closed,
                "-O", "udp:127.0.0.1:%d" % closed]
    else:
        keep = silent_port("127.0.0.1", 0)
        ubx, rtcm, caster = free_port(), free_port(), free_port()
        done = os.path.join(work, "done")
        ready = os.path.join(work, "ready")
        procs.append(subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "scripts/replay.py"), "--ubx", os.path.join(ROOT, "data/demo/ublox.ubx"),
             "--rtcm", os.path.join(ROOT, "data/demo/tarvo.rtcm3"), "--ubx-port", str(ubx), "--rtcm-port", str(rtcm),
             "--speed", str(a.speed), "--minutes", str(a.minutes), "--done", done, "--ready", ready],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(ready), 60)
        procs.append(subprocess.Popen(
            ["str2str", "-in", "tcpcli://127.0.0.1:%d" % rtcm, "-out", "ntripc://user:pass@:%d/DEMO" % caster,
             "-s", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", caster)) == 0, 30)
        master, slave = pty.openpty()
        tty.setraw(slave)
        args = ["-u", "-d", os.ttyname(slave), "-S", "p", "-N", "127.0.0.1:%d" % caster, "-m", "DEMO",
                "-A", "user:pass", "-O", "tcp:127.0.0.1:%d" % keep[0].getsockname()[1], "-F", "5",
                "-y", os.path.join(ROOT, "data/igs05.atx"), "-c", os.path.join(ROOT, "data/P1C12011.DCB"),
                "-R", "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]"]
    args += ["-b", "127.0.0.1", "-p", str(closed), "-j", "ttyKERLONABSENT", "-x", "-z", "-k", logs]
    out_path = os.path.join(work, "stdout.txt")
    with open(out_path, "wb") as out, open(os.path.join(work, "stderr.txt"), "wb") as err:
        t0 = time.monotonic()
        program = subprocess.Popen([kerlon] + args, stdout=out, stderr=err)
    banner = None
    signal_at = t0 + (a.signal_at if a.signal_at is not None else 3600)
    # Until the signal is due: the banner (then the replay's receiver stream
    # into the terminal), and without --signal-at the replay's end.
    while time.monotonic() < signal_at and program.poll() is None:
        if banner is None and BANNER in read(out_path):
            banner = time.monotonic() - t0
            if a.case == "output":
                threading.Thread(target=bridge, args=(ubx, master, stop), daemon=True).start()
        if a.signal_at is None and os.path.exists(done):
            time.sleep(2)  # the last epochs through the terminal
            break
        time.sleep(0.02)
    t1 = time.monotonic()
    program.send_signal(signal.SIGTERM)
    try:
        code = program.wait(600)
    except subprocess.TimeoutExpired:
        program.kill()
        code = program.wait()
    took = time.monotonic() - t1
    stop.set()
    for p in procs:
        p.terminate()
        p.wait()
    line = "%s: SIGTERM %.1f s after the start: exit %d after %.2f s" % (a.case, t1 - t0, code, took)
    line += ", banner %s" % ("%.2f s after the start" % banner if banner is not None else "not yet")
    if a.case == "output":
        positions = 0
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            if name.startswith("pos_") and name.endswith(".txt"):
                positions += sum(1 for l in read(os.path.join(logs, name)).splitlines()
                                 if re.match(rb"^\s*\d+\s+\d+\s+-?\d+", l))
        sent = read(done).split()
        epochs = int(a.minutes * 60) + 1
        if len(sent) >= 1 and sent[0] == b"done":
            line += ", %d of %d receiver epochs in the position log" % (positions, epochs)
        else:
            line += ", %d epochs in the position log (replay not finished)" % positions
    print(line)
    if banner is None:  # what held it up, before the folder goes
        sys.stdout.write(read(out_path)[-4000:].decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
