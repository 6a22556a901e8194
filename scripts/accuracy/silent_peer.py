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

Further cases (a name server that never answers, an output port that refuses at
start, one whose network is not up at start): names, names-return,
late-listener, late-route; `silent_peer.py names -h`.

--build (default build/rel) is the build of the program; a folder with no
build yet is configured as a Release build first, and the program is built
there before the run. The run's temporary folder is removed at its end.
"""

import argparse
import ctypes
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


def end_processes(procs, patience=10):
    """Terminates the helper processes, killing those still there after patience s."""
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(patience)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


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


def need_in_build(script, build, *paths):
    """True when the build folder holds every path (relative to it); else one
    line on standard error saying which build the script needs, and False."""
    for rel in paths:
        if not os.path.exists(os.path.join(build, rel)):
            target = os.path.basename(rel)
            if rel.startswith("tests/"):
                how = ("a build with the tests: cmake -S %s -B %s -DCMAKE_BUILD_TYPE=Release -DKERLON_TESTS=ON"
                       " && cmake --build %s --target kerlon %s" % (ROOT, build, build, target))
            else:
                how = "the program built there: cmake --build %s --target %s" % (build, target)
            print("%s: %s has no %s; it needs %s" % (script, build, rel, how), file=sys.stderr)
            return False
    return True


def build_program(build):
    """The accuracy scripts' build step: configures a Release build in build
    where there is none and builds the program; its path, None on failure."""
    built = subprocess.run(["bash", "-c", 'root="$1"; . "$1/scripts/accuracy/build.sh" && build_targets "$2" kerlon',
                            "build", ROOT, build])
    if built.returncode != 0:
        print("silent_peer: the program could not be built in %s" % build, file=sys.stderr)
        return None
    return os.path.abspath(os.path.join(build, "src/app/kerlon"))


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

    return in_own_folder(a, "kerlon_silent_", run)


def in_own_folder(a, prefix, body):
    """body(a, kerlon, work) with the program built in a.build and a temporary
    folder of the run's own, removed at the end."""
    kerlon = build_program(a.build)
    if kerlon is None:
        return 2
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        return body(a, kerlon, work)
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
    code, took = end_run(program)
    stop.set()
    for p in procs:
        p.terminate()
        p.wait()
    line = "%s: SIGTERM %.1f s after the start: exit %d after %.2f s" % (a.case, t1 - t0, code, took)
    line += ", banner %s" % ("%.2f s after the start" % banner if banner is not None else "not yet")
    if a.case == "output":
        logged = positions(logs)
        sent = read(done).split()
        epochs = int(a.minutes * 60) + 1
        if len(sent) >= 1 and sent[0] == b"done":
            line += ", %d of %d receiver epochs in the position log" % (logged, epochs)
        else:
            line += ", %d epochs in the position log (replay not finished)" % logged
    print(line)
    if code != 0:  # what went wrong, before the folder goes
        sys.stdout.write(read(out_path)[-4000:].decode(errors="replace"))
    return 0


# --- A name server that never answers, and an output port that refuses at start ---

NAMES_DOC = """Look-ups against a name server that never answers, and an output port
that refuses at start or cannot be reached at start:

  names --device output|output-udp|receiver|caster|broker [--signal-at S]
            kerlon in a mount namespace of its own whose resolv.conf names a
            loopback UDP port where queries are read by nobody (options
            timeout:5 attempts:2, about 10 s a look-up), the device named by a
            host name the name server is asked for; prints the banner's time,
            and the exit code and time to exit after SIGTERM (default 3 s
            after the start).
  names-return [--minutes M] [--speed X]
            the demo (default 10 minutes at 5x), -F 5, -O tcp:consumer.test:PORT
            with consumer.test in the run's hosts file at first; once the
            consumer got sentences the name leaves the hosts file and the
            consumer goes away: prints the longest lag of the position log
            behind the receiver epochs passed to the program (the lag at the
            first position subtracted) before and after, and the epochs. The
            address found at the start is kept for a minute: the attempts look
            the name up (and give up after 7 s) only after that.
  late-listener [--listen-at S] [--minutes M] [--speed X]
            the demo (default 1 minute at 1x), -F 5, -O tcp: to a port that
            refuses until it listens from S s after the start (default 15):
            prints when the connection and the first sentence came after
            listening, the sentences with their checksums, and the epochs.
  late-route [--listen-at S] [--minutes M] [--speed X]
            as late-listener, all in a network namespace of its own (as
            `unshare -n`: only lo, brought up), -O tcp:127.77.1.3:5000, a
            loopback address whose route is thrown out of the local table
            (its connects fail at once: network is unreachable) until S s
            after the start (default 15), when the route comes back and the
            address is listened on. Needs root.

  scripts/accuracy/silent_peer.py names --device output
  scripts/accuracy/silent_peer.py names-return
  scripts/accuracy/silent_peer.py late-listener --listen-at 20
  scripts/accuracy/silent_peer.py late-route
"""
NAMES_CASES = ("names", "names-return", "late-listener", "late-route")
ROUTE_ADDRESS, ROUTE_PORT = "127.77.1.3", 5000
CLONE_NEWNET = 0x40000000
MNT_NS = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
RAWX = b"\xb5\x62\x02\x15"


def own_loopback():
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))


class SilentNames:
    """A UDP socket on port 53 of a loopback address that reads nothing, and
    the run's resolv.conf and hosts files in work."""

    def __init__(self, work):
        self.address = own_loopback()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.resolv = os.path.join(work, "resolv.conf")
        self.hosts_file = os.path.join(work, "hosts")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:5 attempts:2\n" % self.address)
        self.hosts("")

    def hosts(self, lines):
        """This machine's hosts file and lines, written in place (a run reads
        the new text at its next look-up)."""
        with open("/etc/hosts") as f:
            text = f.read()
        with open(self.hosts_file, "w") as f:
            f.write(text + lines)

    def command(self, kerlon, args):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", MNT_NS, "sh", self.resolv,
                self.hosts_file, kerlon] + args


def start_replay(work, minutes, speed, procs):
    """The demo's replay, listening; returns (ubx port, RTCM port, done file).
    Its RTCM port is to be connected before its u-blox port."""
    ubx, rtcm = free_port(), free_port()
    done = os.path.join(work, "done")
    ready = os.path.join(work, "ready")
    procs.append(subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "scripts/replay.py"), "--ubx", os.path.join(ROOT, "data/demo/ublox.ubx"),
         "--rtcm", os.path.join(ROOT, "data/demo/tarvo.rtcm3"), "--ubx-port", str(ubx), "--rtcm-port", str(rtcm),
         "--speed", str(speed), "--minutes", str(minutes), "--done", done, "--ready", ready],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_for(lambda: os.path.exists(ready), 60)
    return ubx, rtcm, done


def start_demo(work, minutes, speed, procs):
    """The replay and str2str as caster; returns (ubx port, caster port, done file)."""
    ubx, rtcm, done = start_replay(work, minutes, speed, procs)
    caster = free_port()
    procs.append(subprocess.Popen(
        ["str2str", "-in", "tcpcli://127.0.0.1:%d" % rtcm, "-out", "ntripc://user:pass@:%d/DEMO" % caster, "-s", "0"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", caster)) == 0, 30)
    return ubx, caster, done


def demo_args(slave, caster, output):
    return ["-u", "-d", os.ttyname(slave), "-S", "p", "-N", "127.0.0.1:%d" % caster, "-m", "DEMO", "-A", "user:pass",
            "-O", output, "-F", "5", "-y", os.path.join(ROOT, "data/igs05.atx"), "-c",
            os.path.join(ROOT, "data/P1C12011.DCB"), "-R", "TRM29659.00     NONE", "-P",
            "[-3120170.0, 4086925.0, 3761390.0]"]


def counting_bridge(port, master, stop, count):
    """bridge(), counting the RXM-RAWX frames (receiver epochs) passed on in
    count[0], and noting when the first came in count[1]."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    tail = b""
    while not stop.is_set():
        r, _, _ = select.select([s, master], [], [], 0.05)
        if s in r:
            data = s.recv(65536)
            if not data:
                break
            seen = tail + data
            if count[1] is None and RAWX in seen:
                count[1] = time.monotonic()
            os.write(master, data)
            count[0] += seen.count(RAWX)
            tail = seen[-3:] if not seen.endswith(RAWX) else b""
        if master in r:
            try:
                os.read(master, 65536)
            except OSError:
                pass
    s.close()


def positions(logs):
    n = 0
    for name in os.listdir(logs) if os.path.isdir(logs) else []:
        if name.startswith("pos_") and name.endswith(".txt"):
            n += sum(1 for l in read(os.path.join(logs, name)).splitlines() if re.match(rb"^\s*\d+\s+\d+\s+-?\d+", l))
    return n


def sentence_ok(line):
    if len(line) < 4 or line[:1] != b"$" or line[-3:-2] != b"*":
        return False
    total = 0
    for b in line[1:-3]:
        total ^= b
    return line[-2:] == b"%02X" % total


def end_run(program):
    t1 = time.monotonic()
    program.send_signal(signal.SIGTERM)
    try:
        code = program.wait(600)
    except subprocess.TimeoutExpired:
        program.kill()
        code = program.wait()
    return code, time.monotonic() - t1


def names_main():
    ap = argparse.ArgumentParser(description=NAMES_DOC, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("case", choices=NAMES_CASES)
    ap.add_argument("--device", choices=["output", "output-udp", "receiver", "caster", "broker"], default="output")
    ap.add_argument("--signal-at", type=float, default=3.0, help="names: s after the start")
    ap.add_argument("--listen-at", type=float, default=15.0, help="late-listener, late-route: s after the start")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--speed", type=float)
    a = ap.parse_args()
    return in_own_folder(a, "kerlon_names_", names_case)


def own_network():
    """Moves this process, and what it starts from now on, into a network
    namespace of its own with lo up and no route to ROUTE_ADDRESS; False when
    it cannot (not root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        print("silent_peer: no network namespace of its own: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        return False
    return (subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0
            and subprocess.run(["ip", "route", "add", "throw", ROUTE_ADDRESS + "/32", "table", "local"]).returncode == 0)


def route_up():
    """The route to ROUTE_ADDRESS back (lo's), the address listened on at ROUTE_PORT."""
    subprocess.run(["ip", "route", "del", "throw", ROUTE_ADDRESS + "/32", "table", "local"], check=True)
    consumer = socket.socket()
    consumer.bind((ROUTE_ADDRESS, ROUTE_PORT))
    consumer.listen(1)
    return consumer


def names_case(a, kerlon, work):
    if a.case == "late-route" and not own_network():
        return 2
    logs = os.path.join(work, "logs")
    closed = free_port()  # nothing listens: no broker, no caster unless named
    procs = []
    stop = threading.Event()
    names = SilentNames(work) if a.case in ("names", "names-return") else None
    master, slave = pty.openpty()
    tty.setraw(slave)
    base = ["-b", "127.0.0.1", "-p", str(closed), "-j", "ttyKERLONABSENT", "-x", "-z", "-k", logs]
    out_path = os.path.join(work, "stdout.txt")
    count = [0, None]
    try:
        if a.case == "names":
            device = {"output": ["-O", "tcp:consumer.test:5000"], "output-udp": ["-O", "udp:consumer.test:5000"],
                      "receiver": ["-d", "tcp:receiver.test:3005"], "caster": ["-N", "caster.test:2101"],
                      "broker": ["-b", "broker.test"]}[a.device]
            args = base + (["-u", "-d", os.ttyname(slave)] if a.device != "receiver" else [])
            args += ["-O", "udp:127.0.0.1:%d" % closed] if not a.device.startswith("output") else []
            args += ["-N", "127.0.0.1:%d" % closed] if a.device != "caster" else []
            args += ["-S", "p"] + device
            command = names.command(kerlon, args)
        else:
            minutes = a.minutes if a.minutes is not None else (10 if a.case == "names-return" else 1)
            speed = a.speed if a.speed is not None else (5 if a.case == "names-return" else 1)
            ubx, caster, done = start_demo(work, minutes, speed, procs)
            consumer = socket.socket()
            if a.case == "late-route":
                output = "tcp:%s:%d" % (ROUTE_ADDRESS, ROUTE_PORT)
                command = [kerlon] + base + demo_args(slave, caster, output)
            elif a.case == "names-return":
                host = own_loopback()
                consumer.bind((host, 0))
                consumer.listen(1)
                names.hosts("%s consumer.test\n" % host)
                output = "tcp:consumer.test:%d" % consumer.getsockname()[1]
                command = names.command(kerlon, base + demo_args(slave, caster, output))
            else:
                consumer.bind(("127.0.0.1", 0))  # refuses until it listens
                output = "tcp:127.0.0.1:%d" % consumer.getsockname()[1]
                command = [kerlon] + base + demo_args(slave, caster, output)
        with open(out_path, "wb") as out, open(os.path.join(work, "stderr.txt"), "wb") as err:
            t0 = time.monotonic()
            program = subprocess.Popen(command, stdout=out, stderr=err)
        banner = None
        if a.case == "names":
            while time.monotonic() < t0 + a.signal_at and program.poll() is None:
                if banner is None and BANNER in read(out_path):
                    banner = time.monotonic() - t0
                time.sleep(0.02)
            at = time.monotonic() - t0
            code, took = end_run(program)
            print("names, %s named: SIGTERM %.1f s after the start: exit %d after %.2f s, banner %s"
                  % (a.device, at, code, took, "%.2f s after the start" % banner if banner is not None else "not yet"))
            return 0
        wait_for(lambda: BANNER in read(out_path), 60)
        banner = time.monotonic() - t0
        threading.Thread(target=counting_bridge, args=(ubx, master, stop, count), daemon=True).start()
        if a.case == "names-return":
            result = names_return(a, work, logs, names, consumer, count, done, program, out_path)
        elif a.case == "late-listener":
            result = late_peer(a, t0, b"refuses connections yet", "refused", lambda: listening_on(consumer), done,
                               program, out_path)
        else:
            result = late_peer(a, t0, b"cannot be reached yet (network is unreachable)", "unreachable", route_up,
                               done, program, out_path)
        code, took = end_run(program)
        sent = read(done).split()
        epochs = positions(logs)
        print("%s: banner %.2f s after the start; %s; %d receiver epochs passed, %d in the position log%s; "
              "exit %d %.2f s after SIGTERM" % (a.case, banner, result, count[0], epochs,
                                                "" if sent[:1] == [b"done"] else " (replay not finished)", code, took))
        return 0
    finally:
        stop.set()
        for p in procs:
            p.terminate()
            p.wait()


def lag_samples(logs, count, speed, until):
    """(receiver epochs due by the replay's clock - positions logged) every
    0.1 s until until() holds. The clock, not the epochs passed on: a program
    that does not read its receiver leaves them in the terminal."""
    lags = []
    while not until():
        due = int((time.monotonic() - count[1]) * speed) + 1
        lags.append(due - positions(logs))
        time.sleep(0.1)
    return lags


def names_return(a, work, logs, names, consumer, count, done, program, out_path):
    conn, _ = consumer.accept()
    conn.settimeout(60)
    got = b""
    while b"$GPGGA" not in got:
        got += conn.recv(65536)
    speed = a.speed if a.speed is not None else 5
    wait_for(lambda: positions(logs) > 0, 60)
    base = min(lag_samples(logs, count, speed, lambda: positions(logs) > 10))  # epochs before the first position
    before = lag_samples(logs, count, speed, lambda: positions(logs) > 60)
    names.hosts("")
    conn.close()
    consumer.close()
    lost = time.monotonic()
    wait_for(lambda: b"Output device lost" in read(out_path), 60)
    after = lag_samples(logs, count, speed, lambda: os.path.exists(done) or program.poll() is not None)
    time.sleep(2)
    err = read(os.path.join(work, "stderr.txt"))
    return ("lag behind the receiver at most %d epochs while the consumer was there, %d in the %.0f s after it "
            "went away (%d look-ups given up)" % (max(before) - base, max(after) - base, time.monotonic() - lost,
                                                 err.count(b"lookup failed for consumer.test")))


def listening_on(consumer):
    consumer.listen(1)
    return consumer


def late_peer(a, t0, said, how, listen, done, program, out_path):
    """The output port that listens (listen() returns its socket) from
    a.listen_at s after the start; at start the program said it was not there
    yet with said."""
    at_start = said in read(out_path)
    time.sleep(max(0.0, t0 + a.listen_at - time.monotonic()))
    consumer = listen()
    listening = time.monotonic()
    consumer.settimeout(60)
    try:
        conn, _ = consumer.accept()
    except socket.timeout:
        return "no connection within 60 s of listening"
    connected = time.monotonic() - listening
    conn.settimeout(0.5)
    got = b""
    first = None
    while not os.path.exists(done) and program.poll() is None:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        got += data
        if first is None and b"\r\n" in got:
            first = time.monotonic() - listening
    time.sleep(2)
    lines = got.split(b"\r\n")[:-1]
    whole = sum(1 for l in lines if sentence_ok(l))
    return ("%s at start; listening from %.1f s: connected after %.1f s, the first sentence after %.1f s; "
            "%d sentences, %d whole with a right checksum" % (how if at_start else "NOT said " + how,
                                                            listening - t0, connected, first if first else -1,
                                                            len(lines), whole))


if __name__ == "__main__":
    sys.exit(names_main() if set(NAMES_CASES).intersection(sys.argv[1:]) else main())
