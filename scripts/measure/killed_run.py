#!/usr/bin/env python3
"""What a run leaves behind when it does not end by itself (a watchdog's
SIGKILL, an abort, a crash) while every look-up of it is stuck.

Each run is a run in a network and mount namespace of its own (late_names.py's
Namespace, as root): kerlon with a configuration file (-f) that names its
caster (cas.test:2101), broker (broker.test), UDP output port
(udp:out.test:5000) and MBC device (tcp:mbc.test:14007) by names that only
the name server could give, and the name server never answers: over UDP one
that reads nothing (`options timeout:30 attempts:5`: glibc would wait 150 s),
or over TCP alone one that accepts and never answers (`options use-vc`: glibc
waits without end). The u-blox receiver is given by address (a listener that
takes its configuration). The signal comes --at s after the start (4 s by
default). Printed for each run: the processes of the run at the signal (the
program's descendants: its look-up processes, with the names they look up),
how the program ended, when the last of them was gone (looked at every 5 ms),
the processes of the run still there 2 s after its end and the questions the
name server had from 0.5 s to 2.5 s after its end.

  scripts/measure/killed_run.py [--build build/rel] [--runs 2] [--at 4] [--parallel 4]

runs each of SIGKILL, SIGABRT and SIGSEGV against each name server (udp, tcp)
--runs times (12 runs by default).
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts/accuracy"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import late_names as ln  # noqa: E402
import stuck_signal as ss  # noqa: E402

INSIDE = "KERLON_KILLED_RUN_INSIDE"
SIGNALS = ("KILL", "ABRT", "SEGV")
SERVERS = ("udp", "tcp")
RECEIVER = "127.0.1.4"

CONFIG = """rcv.device = ublox
rcv.port = tcp:%s:4001
ntrip.server = cas.test
ntrip.port = 2101
ntrip.mountpoint = DEMO
ntrip.username = user
ntrip.password = "pass"
mbc.port = tcp:mbc.test:14007
sol.ssr_mode = h
output.port = udp:out.test:5000
mqtt.broker = broker.test
mqtt.port = 1883
rmode.port = ttyKERLONABSENT
log.path = %s
"""


def command(pid):
    """The command line of a live process (not a zombie), or None."""
    state = ln.process_state(pid)
    if state is None or state[0] == "Z":
        return None
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None


def descendants(pid):
    """{pid: command line} of every live process below pid."""
    tree = {}
    for entry in os.listdir("/proc"):
        state = ln.process_state(int(entry)) if entry.isdigit() else None
        if state is not None and state[0] != "Z":
            tree[int(entry)] = state[1]
    below, changed = set(), True
    while changed:
        changed = False
        for child, parent in tree.items():
            if child not in below and (parent == pid or parent in below):
                below.add(child)
                changed = True
    return {p: c for p in below for c in [command(p)] if c is not None}


def pending_datagrams(sock):
    """The datagrams waiting in sock, read out."""
    n = 0
    sock.setblocking(False)
    while True:
        try:
            sock.recv(4096)
        except (BlockingIOError, OSError):
            return n
        n += 1


def one_run(a):
    kerlon = os.path.join(a.build, "src/app/kerlon")
    work = tempfile.mkdtemp(prefix="kerlon_killed_run_")
    try:
        ns = ln.Namespace(work)
        if a.server == "udp":
            ns.servers([ln.SILENT[0]], 0.0, "options timeout:30 attempts:5\n")
        else:
            ns.servers([ln.TRUNCATING], 0.0, "options use-vc\n")
        peer = ss.UbloxPeer(RECEIVER, 4001)
        cfg = os.path.join(work, "kerlon.cfg")
        logs = os.path.join(work, "logs")
        os.mkdir(logs)
        with open(cfg, "w") as f:
            f.write(CONFIG % (RECEIVER, logs))
        program = ln.Program(kerlon, ["-f", cfg])
        try:
            while program.now() < a.at and program.p.poll() is None:
                time.sleep(0.01)
            if program.p.poll() is not None:
                print("run: %s %s: the program ended by itself %.1f s after the start:\n%s"
                      % (a.signal, a.server, program.now(), program.console(40)))
                return 1
            run = descendants(program.p.pid)
            names = sorted(c.split(b"\0")[1].decode(errors="replace") for c in run.values()
                           if os.path.basename(c.split(b"\0")[0]) == b"kerlon-lookup")
            signalled = program.now()
            os.kill(program.p.pid, getattr(signal, "SIG" + a.signal))
            program.p.wait()
            end = time.monotonic()
            ended = program.now()
            code = program.p.returncode
        finally:
            program.kill()
        while any(command(p) == c for p, c in run.items()) and time.monotonic() < end + 2.0:
            time.sleep(0.005)
        gone = ("gone %.3f s after its end" % (time.monotonic() - end)
                if not any(command(p) == c for p, c in run.items()) else "not gone 2 s after its end")
        time.sleep(max(0.0, end + 0.5 - time.monotonic()))
        if a.server == "udp":
            pending_datagrams(ns.silent[0])
        connections = len(ns.truncating.held)
        time.sleep(max(0.0, end + 2.0 - time.monotonic()))
        left = {p: c for p, c in run.items() if command(p) == c}
        time.sleep(max(0.0, end + 2.5 - time.monotonic()))
        asked = (pending_datagrams(ns.silent[0]) if a.server == "udp" else len(ns.truncating.held) - connections)
        print("run: SIG%s at %.2f s, name server %s: %d processes of the run (look-ups of %s); %s %.2f s after "
              "the signal; the last process of the run %s; processes of the run left 2 s "
              "after its end: %d%s; questions from 0.5 to 2.5 s after its end: %d"
              % (a.signal, signalled, a.server, len(run), ", ".join(names) or "no name",
                 "ended by signal %d" % -code if code < 0 else "exit %d" % code, ended - signalled, gone, len(left),
                 " (%s)" % ", ".join(c.replace(b"\0", b" ").decode(errors="replace") for c in left.values())
                 if left else "", asked), flush=True)
        peer.drop()
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--runs", type=int, default=2, help="runs of each signal and name server (default 2)")
    ap.add_argument("--at", type=float, default=4.0, help="s from the start to the signal (default 4)")
    ap.add_argument("--parallel", type=int, default=4, help="runs side by side")
    ap.add_argument("--signal", choices=SIGNALS, help=argparse.SUPPRESS)
    ap.add_argument("--server", choices=SERVERS, help=argparse.SUPPRESS)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if os.environ.get(INSIDE):
        return one_run(a)
    if os.geteuid() != 0:
        print("killed_run: needs root (network and mount namespaces, port 53)", file=sys.stderr)
        return 2
    todo = [["--build", a.build, "--at", str(a.at), "--signal", sig, "--server", server]
            for sig in SIGNALS for server in SERVERS for _ in range(a.runs)]
    results = ss.in_namespaces(os.path.abspath(__file__), INSIDE, todo, a.parallel, "run:")
    total = a.runs * len(SIGNALS) * len(SERVERS)
    clean = sum(1 for l in results if "left 2 s after its end: 0;" in l)
    print("killed_run: %d of %d runs left no process of the run 2 s after the program's end" % (clean, total))
    return 0 if clean == total else 1


if __name__ == "__main__":
    sys.exit(main())
