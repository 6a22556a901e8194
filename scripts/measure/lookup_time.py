#!/usr/bin/env python3
"""The time of one look-up, as the program makes it, in a network and mount
namespace of its own (late_names.py's Namespace, as root): --names names of
the namespace's /etc/hosts (hK.hosts.test, after the machine's lines and
--hosts-lines more) and as many of its name server (dK.dns.test, the live
server answering at once), each looked up once by kerlon_lookup_time (the
library's blocking look-up, platform::resolveIPv4; a new name each time, so
that no kept address answers) and, for comparison, by glibc's getaddrinfo in
one process. Prints the median, the 90th percentile and the most of each, ms.

  scripts/measure/lookup_time.py [--build build/rel] [--names 50] [--tool PATH]

--tool names a kerlon_lookup_time built elsewhere (another commit's library).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts/accuracy"))
import late_names as ln  # noqa: E402
from silent_peer import need_in_build  # noqa: E402

INSIDE = "KERLON_LOOKUP_TIME_INSIDE"


def times(tool, names, glibc=False):
    out = subprocess.run([tool] + (["--glibc"] if glibc else []) + names, stdout=subprocess.PIPE, check=True)
    rows = [l.split() for l in out.stdout.decode().splitlines()]
    missing = [r[0] for r in rows if r[1] == "-"]
    if missing:
        raise RuntimeError("not found: " + ", ".join(missing))
    return sorted(float(r[2]) for r in rows)


def summary(ms):
    return "median %.2f, 90th percentile %.2f, most %.2f (%d look-ups)" % (
        ms[len(ms) // 2], ms[int(len(ms) * 0.9)], ms[-1], len(ms))


def inside(a):
    work = tempfile.mkdtemp(prefix="kerlon_lookup_time_")
    try:
        ns = ln.Namespace(work)
        hosts = ["h%d.hosts.test" % k for k in range(a.names)]
        dns = ["d%d.dns.test" % k for k in range(a.names)]
        with open(ns.hosts, "w") as f:
            f.writelines(ns.hosts_lines)
            f.writelines("0.0.0.0 ad%06d.blocked.test\n" % k for k in range(a.hosts_lines))
            f.writelines("127.0.5.%d %s\n" % (k % 250 + 1, n) for k, n in enumerate(hosts))
        ns.live.names = {n: "127.0.6.%d" % (k % 250 + 1) for k, n in enumerate(dns)}
        ns.servers([ln.LIVE], 0.0)
        for label, names in (("the hosts file", hosts), ("the name server", dns)):
            print("%s: the program %s ms; glibc in one process %s ms" % (
                label, summary(times(a.tool, names)), summary(times(a.tool, names, True))), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--tool", help="kerlon_lookup_time (default: the build's)")
    ap.add_argument("--names", type=int, default=50)
    ap.add_argument("--hosts-lines", type=int, default=0, help="lines of the hosts file before the names")
    a = ap.parse_args()
    if a.tool is None and not need_in_build("lookup_time", os.path.abspath(a.build),
                                            "tests/support/tools/kerlon_lookup_time"):
        return 2
    a.tool = os.path.abspath(a.tool or os.path.join(a.build, "tests/support/tools/kerlon_lookup_time"))
    if not os.path.exists(a.tool):
        print("lookup_time: no %s" % a.tool, file=sys.stderr)
        return 2
    return ln.in_own_namespace(INSIDE, inside, a)


if __name__ == "__main__":
    sys.exit(main())
