#!/usr/bin/env python3
"""Six device-like callers of six names that a name server answers late, at
the bound in all of the look-up processes.

kerlon_lookup_namespace's callers mode, in a network and mount namespace of
its own (as root): one name server on 127.0.0.2 answers each A question of
name1.test to name6.test --delay s after it came (`options timeout:30
attempts:1`, so glibc waits for it); each name has a caller of its own that
looks it up waiting at most 7 s, 1 s after the last wait, until it is found
(the devices' attempts). Printed for each run: when each name was found, and
the look-up processes under way at most; then the slowest of all runs.

  scripts/measure/six_names.py [--build build/rel] [--runs 3] [--delay 25]
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(ROOT, "scripts", "accuracy"))
from silent_peer import need_in_build  # noqa: E402

TOOL = "tests/support/tools/kerlon_lookup_namespace"


def one_run(tool, delay):
    with tempfile.TemporaryDirectory(prefix="kerlon_six_names_") as work:
        names = ["name%d.test" % i for i in range(1, 7)]
        files = {
            "servers": "127.0.0.2 udp %s\n" % " ".join("%s=127.0.2.%d@%d" % (n, i + 1, int(delay * 1000))
                                                      for i, n in enumerate(names)),
            "resolv.conf": "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n",
            "hosts": "127.0.0.1 localhost\n",
            "nsswitch.conf": "hosts: files dns\n",
            "env": "",
            "host": " ".join(names) + "\n",
        }
        for name, text in files.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        run = subprocess.run([tool, "callers", work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return run.returncode, run.stdout.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--delay", type=float, default=25.0, help="s from each question to its answer (default 25)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if not need_in_build("six_names", a.build, TOOL):
        return 2
    if os.geteuid() != 0:
        print("six_names: needs root (network and mount namespaces, port 53)", file=sys.stderr)
        return 2
    tool = os.path.join(a.build, TOOL)
    slowest, missed = 0.0, 0
    for k in range(a.runs):
        code, out = one_run(tool, a.delay)
        found = [l.split() for l in out.splitlines() if l.startswith("found ")]
        most = [l for l in out.splitlines() if l.startswith("processes ")]
        if code != 0 or len(found) != 6:
            print("run %d: no result (exit %d):\n%s" % (k + 1, code, out))
            return 1
        missed += sum(1 for f in found if f[2] == "-")
        slowest = max([slowest] + [float(f[3]) for f in found])
        print("run %d: %s; %s at most" % (k + 1, ", ".join("%s %s at %s s" % (f[1], f[2], f[3]) for f in found),
                                          most[0] if most else "processes ?"), flush=True)
    print("six_names: %d of %d names found, the last %.2f s after its caller's first look-up"
          % (6 * a.runs - missed, 6 * a.runs, slowest))
    return 0 if missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
