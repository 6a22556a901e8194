#!/usr/bin/env python3
"""The look-up helper (kerlon-lookup) as the readers of its answer meet it, in
a network and mount namespace of its own (late_names.py's Namespace, as
root): the hosts file holds a.test, b.test and c.test (127.0.3.1 to 3); the
live name server on 127.0.0.2 answers cas.test (127.0.1.2) --delay s after
each question. Each case --runs times:

  subst   x=$(kerlon-lookup a.test) in a shell: status 0 and the address
  pipe    { kerlon-lookup cas.test & kerlon-lookup a.test; wait; } | cat: both
          addresses (the fast answer read while the slow helper waits)
  xargs   printf 'a.test\\nb.test\\nc.test\\n' | xargs -P3 -n1 kerlon-lookup:
          status 0 and the three addresses
  python  subprocess.run([kerlon-lookup, a.test], capture_output=True):
          status 0 and the address
  gone    one helper, and two on one pipe end, of names the name server
          answers only after 100 s (options timeout:2 attempts:5: glibc asks
          again every 2 s), their reader gone 0.5 s after their start: how
          long after it each helper ended, with which status, and the
          questions the name server had from 0.1 s after the reader's end
          (for 2.5 s); --gone-runs times

  scripts/measure/lookup_readers.py [--build build/rel] [--helper PATH] [--runs 100] [--gone-runs 10] [--delay 1]

--helper names a kerlon-lookup built elsewhere (another commit's), to compare.
While it runs it says what it is doing at its start and every 10 s.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(ROOT, "scripts", "accuracy"))
import late_names as ln  # noqa: E402
from silent_peer import need_in_build  # noqa: E402

INSIDE = "KERLON_LOOKUP_READERS_INSIDE"
HOSTS = {"a.test": "127.0.3.1", "b.test": "127.0.3.2", "c.test": "127.0.3.3"}


class Doing:
    """What the measurement is doing, said on standard output at its start
    and every `every` s until stop(); say() prints a line between those."""

    def __init__(self, what, every=10.0):
        self.what = what
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.tell, args=(every,), daemon=True)
        self.thread.start()

    def say(self, line):
        with self.lock:
            print(line, flush=True)

    def tell(self, every):
        while True:
            self.say("lookup_readers: %.0f s: %s" % (time.monotonic() - self.start, self.what))
            if self.done.wait(every):
                return

    def stop(self):
        self.done.set()
        self.thread.join()


def shell(command, helper):
    run = subprocess.run(["sh", "-c", command, helper], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return run.returncode, run.stdout.decode(errors="replace")


def gone(ns, helper, names):
    """The helpers of names on one pipe end, their reader gone after 0.5 s:
    [(s from the reader's end to the helper's end, status)], and the questions
    the name server had from 0.1 s after the reader's end."""
    r, w = os.pipe()
    procs = [subprocess.Popen([helper, n], stdout=w) for n in names]
    os.close(w)
    time.sleep(0.5)
    os.close(r)
    closed = time.monotonic()
    ends = [None] * len(procs)
    while time.monotonic() - closed < 5 and None in ends:
        for k, p in enumerate(procs):
            if ends[k] is None and p.poll() is not None:
                ends[k] = (time.monotonic() - closed, p.returncode)
        time.sleep(0.001)
    for k, p in enumerate(procs):
        if ends[k] is None:
            p.kill()
            p.wait()
            ends[k] = (None, "still running after 5 s")
    time.sleep(max(0.0, closed + 2.6 - time.monotonic()))
    with ns.live.lock:
        asked = sum(1 for q in ns.live.queries if closed + 0.1 <= q[0] <= closed + 2.6)
    return ends, asked


def inside(a):
    work = tempfile.mkdtemp(prefix="kerlon_lookup_readers_")
    doing = Doing("starting the namespace's name servers")
    try:
        ns = ln.Namespace(work)
        with open(ns.hosts, "w") as f:
            f.writelines(ns.hosts_lines + ["%s %s\n" % (addr, name) for name, addr in HOSTS.items()])
        ns.servers([ln.LIVE], a.delay)
        helper = a.helper
        good = {"subst": 0, "pipe": 0, "xargs": 0, "python": 0}
        for k in range(a.runs):
            doing.what = "the readers, run %d of %d (so far %s)" % (
                k + 1, a.runs, ", ".join("%s %d" % item for item in good.items()))
            code, out = shell('x=$("$0" a.test); s=$?; echo "$s $x"', helper)
            good["subst"] += out == "0 127.0.3.1\n"
            code, out = shell('{ "$0" cas.test & "$0" a.test; wait; } | cat', helper)
            good["pipe"] += sorted(out.split()) == ["127.0.1.2", "127.0.3.1"]
            code, out = shell("printf 'a.test\\nb.test\\nc.test\\n' | xargs -P3 -n1 \"$0\"", helper)
            good["xargs"] += code == 0 and sorted(out.split()) == sorted(HOSTS.values())
            run = subprocess.run([helper, "a.test"], capture_output=True)
            good["python"] += run.returncode == 0 and run.stdout == b"127.0.3.1\n"
        for case, n in good.items():
            doing.say("%s: %d of %d" % (case, n, a.runs))
        ns.servers([ln.LIVE], 100.0, "options timeout:2 attempts:5\n")
        for names in (["out.test"], ["out.test", "rcv.test"]):
            worst, statuses, asked = 0.0, set(), 0
            for k in range(a.gone_runs):
                doing.what = "gone, %d helper(s) on the pipe, run %d of %d" % (len(names), k + 1, a.gone_runs)
                ends, questions = gone(ns, helper, names)
                asked += questions
                for seconds, status in ends:
                    statuses.add(status)
                    worst = max(worst, seconds if seconds is not None else float("inf"))
            doing.say("gone, %d helper(s) on the pipe, %d runs: ended %.4f s after the reader at the most, "
                      "status %s; %d questions after the reader's end"
                      % (len(names), a.gone_runs, worst, ", ".join(str(s) for s in sorted(statuses, key=str)), asked))
    finally:
        doing.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--helper", help="kerlon-lookup (default: the build's)")
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--gone-runs", type=int, default=10)
    ap.add_argument("--delay", type=float, default=1.0, help="s from each question of cas.test to its answer")
    a = ap.parse_args()
    if a.helper is None and not need_in_build("lookup_readers", os.path.abspath(a.build), "src/app/kerlon-lookup"):
        return 2
    a.helper = os.path.abspath(a.helper or os.path.join(a.build, "src/app/kerlon-lookup"))
    if os.geteuid() != 0:
        print("lookup_readers: needs root (network and mount namespaces, port 53)", file=sys.stderr)
        return 2
    return ln.in_own_namespace(INSIDE, inside, a)


if __name__ == "__main__":
    sys.exit(main())
