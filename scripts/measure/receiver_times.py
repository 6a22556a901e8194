#!/usr/bin/env python3
"""Receiver epochs of a wrong time, receivers silent and epochs handed over
late, in memory (docs/measurements.md, "A receiver epoch of a wrong time").

Runs kerlon_receiver_times (tests/support/tools/receiver_times.cpp, a tool of
the build configured with -DKERLON_TESTS=ON) of each --build given over the
cases below, solveSync and solveAsync, and prints one row a case: the
receiver's own epochs solved and PPP-RTK, and the filter restarts, of each
build side by side; a build that wrote an epoch twice or out of time order is
marked with *. 450 epochs at 1 Hz, a correction epoch every second unless the
case says otherwise (every 5 s, another length or rate); the re-dated epochs
from the 225th on unless the case says otherwise.

  scripts/measure/receiver_times.py [--build DIR]... [--jobs N] [--seeds 1,2,3]

--seeds gives the seeds of the random silences (each a row). Everything runs
in memory: no peer, no port.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(ROOT, "scripts", "accuracy"))
from silent_peer import need_in_build  # noqa: E402

TOOL = "tests/support/tools/kerlon_receiver_times"

REDATED = [
    ("two epochs +6 s", "--redate 225 2 6"),
    ("two epochs +30 s", "--redate 225 2 30"),
    ("two epochs +130 s", "--redate 225 2 130"),
    ("two epochs +600 s", "--redate 225 2 600"),
    ("three epochs +600 s", "--redate 225 3 600"),
    ("ten epochs +600 s", "--redate 225 10 600"),
    ("the run's first two +300 s", "--redate 0 2 300"),
    ("a +18 s step lasting 10 s", "--redate 225 10 18"),
    ("two epochs +3600 s", "--redate 225 2 3600"),
    ("one epoch +10 s", "--redate 225 1 10"),
    ("one epoch +600 s", "--redate 225 1 600"),
]

# Runs whose evidence turns: both streams back (a replay started again), the
# receiver's last epochs sent again, runs of wrong epochs longer than 10 s,
# the run's first epochs wrong, one correction epoch ahead, a 10 Hz receiver.
BOTH_WAYS = [
    ("both streams back 30 s", "--jump 225 -30"),
    ("both streams back 300 s", "--jump 225 -300"),
    ("both streams back 599 s", "--seconds 900 --jump 650 -599"),
    ("the last 30 epochs sent again at once", "--again 195 30"),
    ("the same, no corrections", "--again 195 30 --no-corrections"),
    ("the last 30 epochs sent again one a second", "--again 195 30 30"),
    ("the same, no corrections", "--again 195 30 30 --no-corrections"),
    ("11 epochs +600 s (900 s)", "--seconds 900 --redate 300 11 600"),
    ("60 epochs +600 s (900 s)", "--seconds 900 --redate 300 60 600"),
    ("20 epochs +130 s (900 s)", "--seconds 900 --redate 300 20 130"),
    ("the run's first two +18 s", "--redate 0 2 18"),
    ("the run's first five +18 s", "--redate 0 5 18"),
    ("the run's first two +100 s", "--redate 0 2 100"),
    ("the run's first five +100 s", "--redate 0 5 100"),
    ("one correction epoch +100 s, 5 s corrections", "--cadence 5 --corr-redate 225 1 100"),
    ("none re-dated, 5 s corrections", "--cadence 5"),
    ("one correction epoch +100 s", "--corr-redate 225 1 100"),
    ("one correction epoch +60 s", "--corr-redate 225 1 60"),
    ("none re-dated", ""),
    ("10 Hz, both streams an hour back (120 s)", "--rate 10 --seconds 120 --jump 300 -3600"),
]


def silences(seeds):
    rows = []
    for seed in seeds:
        rows.append(("ten silences of 3-20 s, corrections 3 s late, seed %d" % seed,
                     "--silences 10 3 20 --lag -3 --seed %d" % seed))
        rows.append(("ten silences of 3-20 s, corrections 1-5 s late, seed %d" % seed,
                     "--silences 10 3 20 --lag -1 --jitter 4 --seed %d" % seed))
    rows += [
        ("119 s silent with 5 s corrections (one link)", "--cadence 5 --silence 150 119 --link-down"),
        ("60 s away, 5 s corrections, the epoch before handed over late", "--cadence 5 --silence 150 60 --late-before"),
        ("120 s away, 5 s corrections, the epoch before handed over late", "--cadence 5 --silence 150 120 --late-before"),
    ]
    return rows


LINE = re.compile(r"own epochs (\d+): solved (\d+), PPP-RTK (\d+); written (\d+), ([^;]*); restarts (\d+)"
                  r"(?:; from the jump: first solved \+(\d+), unsolved (\d+), times written twice (\d+))?"
                  r"(?:; after the run: unsolved (\d+))?")


def run(build, args):
    tool = os.path.join(build, TOOL)
    out = subprocess.run([tool, "--seconds", "449"] + args.split(), capture_output=True, text=True)
    m = LINE.search(out.stdout)
    if out.returncode != 0 or not m:
        return "failed: " + (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]
    own, solved, ppprtk, written, order, restarts, first, unsolved, twice, after = m.groups()
    mark = "" if order.startswith("in time order") else "*"
    cell = "%s/%s r%s%s" % (solved, ppprtk, restarts, mark)
    if first is not None:
        cell += " (+%s s, %s unsolved, %s twice)" % (first, unsolved, twice)
    if after is not None and ("--redate 0 " not in args):
        cell += " (%s after)" % after
    return cell


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", action="append", help="build folders (default build/rel)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seeds", default="1,2,3")
    a = ap.parse_args()
    builds = a.build or [os.path.join(ROOT, "build", "rel")]
    builds = [os.path.abspath(b) for b in builds]
    for b in builds:
        if not need_in_build("receiver_times", b, TOOL):
            return 2
    cases = REDATED + BOTH_WAYS + silences([int(s) for s in a.seeds.split(",") if s])
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for name, args in cases:
            for mode in ("--async", ""):
                for b in builds:
                    jobs[(name, mode, b)] = pool.submit(run, b, (args + " " + mode).strip())
    head = "| case | mode | " + " | ".join(builds) + " |"
    print(head)
    print("|" + "---|" * (2 + len(builds)))
    for name, _ in cases:
        for mode in ("--async", ""):
            print("| %s | %s | %s |" % (name, "async" if mode else "sync",
                                        " | ".join(jobs[(name, mode, b)].result() for b in builds)))
    print("\nsolved/PPP-RTK of the receiver's own epochs, rN: N filter restarts, *: written out of time order "
          "or twice; (+N s, U unsolved, T twice): the first epoch solved N s after both streams moved, U own "
          "epochs from then unsolved, T receiver times written twice; (U after): own epochs after the re-dated "
          "run unsolved")


if __name__ == "__main__":
    sys.exit(main())
