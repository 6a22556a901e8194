#!/usr/bin/env python3
"""The program's start-up: from its start to the banner ("Coorndiate System"),
in a network and mount namespace of its own (late_names.py's Namespace, as
root), --runs times each with the output port, the caster and the broker
given by address and named in the namespace's /etc/hosts (-O udp:out.test:5000
-N cas.test:2101 -b broker.test; a mosquitto broker listening, the receiver a
raw pseudo-terminal). Prints the median and the most, and the program's
threads when the banner came.

  scripts/measure/startup_time.py [--build build/rel] [--runs 10]
"""
import argparse
import os
import pty
import shutil
import sys
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts/accuracy"))
import late_names as ln  # noqa: E402
import silent_peer as sp  # noqa: E402

INSIDE = "KERLON_STARTUP_TIME_INSIDE"


def inside(a):
    kerlon = os.path.join(a.build, "src/app/kerlon")
    work = tempfile.mkdtemp(prefix="kerlon_startup_")
    procs = []
    try:
        ns = ln.Namespace(work)
        ns.names_in_hosts(True)
        ln.start_broker(work, procs)
        for label, host in (("by address", lambda n: ln.NAMES[n]), ("named in /etc/hosts", lambda n: n)):
            banners, threads = [], []
            for k in range(a.runs):
                master, slave = pty.openpty()
                tty.setraw(slave)
                program = ln.Program(kerlon, ["-u", "-d", os.ttyname(slave), "-S", "p", "-O",
                                              "udp:%s:5000" % host("out.test"), "-N", "%s:2101" % host("cas.test"),
                                              "-m", "DEMO", "-b", host("broker.test"), "-p", str(ln.BROKER_PORT),
                                              "-j", "ttyKERLONABSENT", "-k", os.path.join(work, "logs%d" % k)])
                try:
                    sp.wait_for(lambda: program.first("Coorndiate System") is not None or program.p.poll() is not None,
                                60)
                    banners.append(program.first("Coorndiate System"))
                    threads.append(ln.thread_count(program.p.pid))
                    program.stop()
                finally:
                    program.kill()
                    os.close(master)
                    os.close(slave)
                time.sleep(0.5)
            done = sorted(b for b in banners if b is not None)
            print("%s: banner after %s s (median %.3f s, most %.3f s; %d of %d runs), threads then %s" % (
                label, ", ".join("%.3f" % b for b in done), done[len(done) // 2] if done else 0,
                done[-1] if done else 0, len(done), a.runs, ", ".join(str(t) for t in threads)), flush=True)
    finally:
        ln.end_all(ln.threading.Event(), (), None, procs)
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--runs", type=int, default=10)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    return ln.in_own_namespace(INSIDE, inside, a)


if __name__ == "__main__":
    sys.exit(main())
