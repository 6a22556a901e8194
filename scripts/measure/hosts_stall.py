#!/usr/bin/env python3
"""A device named by host behind name servers that never answer (--silent of
them, resolv.conf's --options; timeout:30 attempts:5 by default), in a
network and mount namespace of its own (late_names.py's Namespace): once the
program has had --write-at s of stuck look-ups, the name is written into the
namespace's /etc/hosts (or, --via resolv, resolv.conf names the live server,
which answers at once): when is the device reached?

  --device receiver  -d tcp:rcv.test:3003, a NovAtel receiver (the demo's
                     scenario), found at first through the hosts file; it goes
                     away and its name leaves the file; at the write it listens
                     again: when is it connected and read?
  --device caster    -N cas.test:2101 (a listener), the name never in the hosts
                     file until the write: when is it connected?

Every 10 s the program's threads and look-up processes (kerlon-lookup) are
counted; the most of each is printed with the stall's samples.

  scripts/measure/hosts_stall.py [--build build/rel] [--device caster] [--write-at 150]
"""
import argparse, os, socket, subprocess, sys, tempfile, shutil, time
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts/accuracy"))
import late_names as ln  # noqa: E402
import silent_peer as sp  # noqa: E402

INSIDE = "KERLON_HOSTS_STALL_INSIDE"


def write_names(ns, names):
    """The machine's lines of the hosts file and the given run's names."""
    with open(ns.hosts, "w") as f:
        f.writelines(ns.hosts_lines + ["%s %s\n" % (ln.NAMES[n], n) for n in names])


def inside(a):
    kerlon = os.path.join(a.build, "src/app/kerlon")
    streams = os.path.join(a.build, "tests/support/tools/kerlon_scenario_streams")
    work = tempfile.mkdtemp(prefix="kerlon_hosts_stall_")
    try:
        ns = ln.Namespace(work)
        third = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        third.bind(("127.0.0.6", 53))  # a third silent one
        ns.servers([ln.SILENT[0], ln.SILENT[1], "127.0.0.6"][:a.silent], 0.0, "options %s\n" % a.options)
        subprocess.run([streams, os.path.join(ROOT, "data/demo/static_10min.scn"), work, "--novatel"],
                       check=True, stdout=subprocess.DEVNULL)
        server = ln.NovatelServer(ln.NAMES["rcv.test"], ln.RECEIVER_PORT, os.path.join(work, "novatel.bin"), 1)
        closed = sp.free_port()
        name = "rcv.test" if a.device == "receiver" else "cas.test"
        caster = watch = None
        if a.device == "receiver":
            args = ["-d", "tcp:rcv.test:%d" % ln.RECEIVER_PORT, "-N", "127.0.0.1:%d" % closed,
                    "-O", "udp:127.0.0.1:%d" % closed] + ln.quiet_args(work, closed)
            write_names(ns, [name])  # reached at first through the hosts file
        else:
            caster = ln.Consumer(ln.NAMES[name], ln.CASTER_PORT)
            watch = ln.ConnectionWatch({"caster": (ln.NAMES[name], ln.CASTER_PORT)})
            args = ["-d", "tcp:%s:%d" % (ln.NAMES["rcv.test"], ln.RECEIVER_PORT), "-N",
                    "%s:%d" % (name, ln.CASTER_PORT), "-m", "DEMO", "-A", "user:pass", "-O",
                    "udp:127.0.0.1:%d" % closed] + ln.quiet_args(work, closed)
            write_names(ns, [])
        server.listen()
        program = ln.Program(kerlon, args)
        samples = []

        def sample():
            samples.append((program.now(), ln.thread_count(program.p.pid), len(ln.lookup_children(program.p.pid))))
        try:
            if a.device == "receiver":
                sp.wait_for(lambda: server.first_read() is not None or program.p.poll() is not None, 60)
                first = server.first_read()
                time.sleep(5)
                write_names(ns, [])  # the name gone from the hosts file, the receiver away
                stalled = server.drop()
            else:
                first, stalled = None, time.monotonic()
            while time.monotonic() - stalled < a.write_at and program.p.poll() is None:
                sample()
                time.sleep(min(10, max(0.0, a.write_at - (time.monotonic() - stalled))))
            back = server.listen() if a.device == "receiver" else None
            if a.via == "hosts":
                write_names(ns, [name])
            else:  # resolv.conf now names the live server, which answers at once
                ns.servers([ln.LIVE], 0.0)
            written = time.monotonic()
            if a.device == "receiver":
                sp.wait_for(lambda: server.first_read(back) is not None or program.p.poll() is not None, a.wait)
                read = server.first_read(back)
                accepted = next((c["accepted"] for c in server.connections if c["accepted"] >= back), None)
            else:
                sp.wait_for(lambda: watch.first["caster"] is not None or program.p.poll() is not None, a.wait)
                read, accepted = None, watch.first["caster"]
            time.sleep(2)
            sample()
            program.stop()
        finally:
            program.kill()
            if not server.closing.is_set():
                server.drop()
            for part in (watch, caster):
                if part is not None:
                    part.stop()
        if a.device == "receiver":
            print("first epoch read at %s s; receiver away and rcv.test out of /etc/hosts at %.1f s"
                  % ("never" if first is None else "%.1f" % program.at(first), program.at(stalled)))
        else:
            print("cas.test in no hosts file from the start")
        print("s after the start: threads, look-up processes: " + ", ".join("%.0f: %s, %s" % t for t in samples))
        print("most: %s threads, %s look-up processes" % (max((t[1] or 0) for t in samples) if samples else None,
                                                           max(t[2] for t in samples) if samples else None))
        print("%s written into /etc/hosts (or resolv.conf changed) at %.1f s after the start (%.1f s of stall)"
              % (name, program.at(written), written - stalled))
        print("connected %s after the write%s; %s" % (
            "never" if accepted is None else "%.1f s" % (accepted - written),
            "" if a.device != "receiver" else ", first epoch read %s after the write" % (
                "never" if read is None else "%.1f s" % (read - written)), program.ended()))
        print("program lines naming %s from 20 s before the write:" % name)
        for t, line, _ in [x for x in program.matching(name.replace(".", r"\.")) if x[0] >= program.at(written) - 20]:
            print("  %7.2f %s" % (t, line))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--device", choices=["receiver", "caster"], default="receiver")
    ap.add_argument("--write-at", type=float, default=150, help="s of stall before the write (default 150)")
    ap.add_argument("--wait", type=float, default=1100, help="s to wait for the device after the write")
    ap.add_argument("--silent", type=int, default=3, help="silent name servers (1 to 3)")
    ap.add_argument("--options", default="timeout:30 attempts:5")
    ap.add_argument("--via", choices=["hosts", "resolv"], default="hosts")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if not sp.need_in_build("hosts_stall", a.build, "src/app/kerlon", "tests/support/tools/kerlon_scenario_streams"):
        return 2
    return ln.in_own_namespace(INSIDE, inside, a)


if __name__ == "__main__":
    sys.exit(main())
