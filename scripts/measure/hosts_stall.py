#!/usr/bin/env python3
"""A receiver named by host (-d tcp:rcv.test:3003) behind three name servers
that never answer (options timeout:30 attempts:5: 990 s a look-up), in a
network and mount namespace of its own (late_names.py's Namespace); once the
program has had --write-at s of stuck look-ups, rcv.test is written into the
namespace's /etc/hosts: when is the receiver connected and read?
Optionally (--change-at) resolv.conf is changed to name the live server."""
import argparse, os, socket, subprocess, sys, tempfile, shutil, time
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts/accuracy"))
import late_names as ln  # noqa: E402
import silent_peer as sp  # noqa: E402

INSIDE = "KERLON_HOSTS_STALL_INSIDE"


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
        args = ["-d", "tcp:rcv.test:%d" % ln.RECEIVER_PORT, "-N", "127.0.0.1:%d" % closed,
                "-O", "udp:127.0.0.1:%d" % closed] + ln.quiet_args(work, closed)
        ns.names_in_hosts(True)  # reached at first through the hosts file
        server.listen()
        program = ln.Program(kerlon, args)
        threads = []
        try:
            sp.wait_for(lambda: server.first_read() is not None or program.p.poll() is not None, 60)
            first = server.first_read()
            time.sleep(5)
            ns.names_in_hosts(False)  # the name gone from the hosts file, the receiver away
            lost = server.drop()
            while time.monotonic() - lost < a.write_at and program.p.poll() is None:
                threads.append((program.now(), ln.thread_count(program.p.pid)))
                time.sleep(10)
            back = server.listen()
            if a.via == "hosts":
                ns.names_in_hosts(True)
            else:  # resolv.conf now names the live server, which answers at once
                ns.servers([ln.LIVE], 0.0)
            written = time.monotonic()
            sp.wait_for(lambda: server.first_read(back) is not None or program.p.poll() is not None, a.wait)
            read = server.first_read(back)
            accepted = next((c["accepted"] for c in server.connections if c["accepted"] >= back), None)
            time.sleep(2)
            threads.append((program.now(), ln.thread_count(program.p.pid)))
            program.stop()
        finally:
            if program.p.poll() is None:
                program.p.kill()
                program.p.wait()
            if not server.closing.is_set():
                server.drop()
        print("first epoch read at %s s; receiver away and rcv.test out of /etc/hosts at %.1f s"
              % ("never" if first is None else "%.1f" % program.at(first), program.at(lost)))
        attempts = program.matching(r"rcv\.test|[Rr]eceiver")
        print("threads (s after start: count): " + ", ".join("%.0f:%s" % t for t in threads))
        print("receiver listening again and rcv.test written into /etc/hosts (or resolv.conf changed) at %.1f s after the start (%.1f s after the loss)" % (program.at(written), written - lost))
        print("connected %s after the write, first epoch read %s after the write; %s" % (
            "never" if accepted is None else "%.1f s" % (accepted - written),
            "never" if read is None else "%.1f s" % (read - written), program.ended()))
        print("program lines naming rcv.test or the receiver from 20 s before the write:")
        for t, line, _ in [x for x in attempts if x[0] >= program.at(written) - 20]:
            print("  %7.2f %s" % (t, line))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--write-at", type=float, default=150)
    ap.add_argument("--wait", type=float, default=1100)
    ap.add_argument("--silent", type=int, default=3, help="silent name servers (1 to 3)")
    ap.add_argument("--options", default="timeout:30 attempts:5")
    ap.add_argument("--via", choices=["hosts", "resolv"], default="hosts")
    a = ap.parse_args()
    if os.environ.get(INSIDE):
        return inside(a)
    os.environ[INSIDE] = "1"
    os.execvp("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__)] + sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
