#!/usr/bin/env python3
"""How long SIGTERM takes to end a run whose every look-up is stuck.

Each stop is a run in a network and mount namespace of its own (late_names.py's
Namespace, as root) whose one name server never answers (options timeout:30
attempts:5). A u-blox receiver over TCP (-u -d tcp:rcv.test:4001) is found at
first through the hosts file and configured; then it goes away (connection
reset, port closed) and its name leaves the hosts file. The caster (-N
cas.test:2101), the broker (-b broker.test) and the output port (-O
udp:out.test:5000) are named by names no source knows. Once the address kept
for the receiver has lapsed and its first reconnection look-up gave up (the
line "opensocket::Server name lookup failed for rcv.test: no answer within
7 s"), SIGTERM comes OFFSET s later: the stops' offsets spread over 0 to 12 s,
across the receiver's attempts (7 s look-up waits, pauses between them).
Prints for each stop the names with a look-up process under way at the signal,
the exit status and the seconds from SIGTERM to the exit, and whether every
look-up process was gone after it; then how many stops ended within 1 s.

  scripts/measure/stuck_signal.py [--build build/rel] [--stops 20] [--parallel 4]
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

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts/accuracy"))
import late_names as ln  # noqa: E402
import silent_peer as sp  # noqa: E402

INSIDE = "KERLON_STUCK_SIGNAL_INSIDE"
NAMES = ("rcv.test", "cas.test", "broker.test", "out.test")


class UbloxPeer:
    """A u-blox receiver's port: accepts one connection and reads what the
    program writes (its configuration); drop() resets it and closes the port."""

    def __init__(self, address, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        self.conn = None
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            self.conn, _ = self.listener.accept()
            while self.conn.recv(4096):
                pass
        except OSError:
            pass

    def drop(self):
        if self.conn is not None:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            self.conn.close()
        self.listener.close()


def one_stop(a):
    kerlon = os.path.join(a.build, "src/app/kerlon")
    work = tempfile.mkdtemp(prefix="kerlon_stuck_signal_")
    try:
        ns = ln.Namespace(work)
        ns.servers([ln.SILENT[0]], 0.0, "options timeout:30 attempts:5\n")
        with open(ns.hosts, "w") as f:
            f.writelines(ns.hosts_lines + ["%s rcv.test\n" % ln.NAMES["rcv.test"]])
        peer = UbloxPeer(ln.NAMES["rcv.test"], 4001)
        program = ln.Program(kerlon, ["-u", "-d", "tcp:rcv.test:4001", "-S", "p", "-N", "cas.test:2101", "-m", "DEMO",
                                      "-A", "user:pass", "-O", "udp:out.test:5000", "-b", "broker.test", "-p", "1883",
                                      "-j", "ttyKERLONABSENT", "-k", os.path.join(work, "logs")])
        try:
            if not sp.wait_for(lambda: program.first("UBlox::configure:\\[USB\\] configuration done") is not None
                               or program.p.poll() is not None, 60):
                print("stop: the receiver was never configured")
                return 1
            with open(ns.hosts, "w") as f:
                f.writelines(ns.hosts_lines)
            peer.drop()
            gave_up = r"opensocket::Server name lookup failed for rcv\.test: no answer within 7 s"
            if not sp.wait_for(lambda: program.first(gave_up) is not None or program.p.poll() is not None, 180):
                print("stop: the receiver's look-up never gave up")
                return 1
            time.sleep(a.offset)
            under_way = ln.lookup_children(program.p.pid)
            signalled = program.now()
            code = program.stop()
        finally:
            program.kill()
        left = [pid for pid in under_way if os.path.exists("/proc/%d" % pid)]
        names = sorted(set(under_way.values()))
        print("stop: offset %.1f s, SIGTERM %.1f s after the start; look-ups under way of %s (%d processes); "
              "exit %d %.2f s after SIGTERM; look-up processes left %d"
              % (a.offset, signalled, ", ".join(names) or "no name", len(under_way), code, program.took, len(left)),
              flush=True)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def in_namespaces(script, marker, arg_lists, parallel, prefix):
    """script run once with each list of arguments, each run in a network and
    mount namespace of its own (`unshare -n -m`, marker set in its
    environment), parallel runs at a time. The first line of each run's output
    that begins with prefix is printed as the run ends (the whole output, when
    none does); returns those lines."""
    env = dict(os.environ, **{marker: "1"})
    todo, results, running = list(arg_lists), [], []
    while todo or running:
        while todo and len(running) < parallel:
            running.append(subprocess.Popen(
                ["unshare", "-n", "-m", "--propagation", "private", sys.executable, script] + todo.pop(0), env=env,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        out = running.pop(0).communicate()[0].decode(errors="replace")
        lines = [l for l in out.splitlines() if l.startswith(prefix)]
        print(lines[0] if lines else prefix + " no result:\n" + out, flush=True)
        results.extend(lines[:1])
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--stops", type=int, default=20)
    ap.add_argument("--parallel", type=int, default=4, help="stops run side by side")
    ap.add_argument("--offset", type=float, default=0.0, help=argparse.SUPPRESS)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if os.environ.get(INSIDE):
        return one_stop(a)
    if os.geteuid() != 0:
        print("stuck_signal: needs root (network and mount namespaces, port 53)", file=sys.stderr)
        return 2
    results = in_namespaces(os.path.abspath(__file__), INSIDE,
                            [["--build", a.build, "--offset", "%.2f" % (12.0 * k / a.stops)] for k in range(a.stops)],
                            a.parallel, "stop:")
    took = []
    for line in results:
        parts = line.split("exit ")
        if len(parts) == 2 and parts[1].startswith("0 "):
            took.append(float(parts[1].split()[1]))
    print("stuck_signal: %d of %d stops ended with exit 0 within 1 s of SIGTERM; exit 0 after %s s"
          % (sum(1 for t in took if t <= 1.0), a.stops, ", ".join("%.2f" % t for t in sorted(took))))
    return 0 if len(took) == a.stops and all(t <= 1.0 for t in took) else 1


if __name__ == "__main__":
    sys.exit(main())
