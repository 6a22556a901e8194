#!/usr/bin/env python3
"""How long SIGTERM takes to end a run whose Internet probe is held up.

The receiver (-d tcp:receiver.test:3005) is found through the run's hosts file
and accepts without sending; the probe's host (KERLON_PROBE_HOST=probe.test) is
asked of a name server that reads nothing (options timeout:2 attempts:2), and
the probe's address is a port 80 whose accept queue is full, so its connects
get no answer. The program runs in a mount namespace of its own (as root) with
that resolv.conf and hosts file; every address is a loopback address of the
run's own, so runs may go side by side. Prints the signal time, the exit status
and the seconds from SIGTERM to the exit.

--reachable: port 80 accepts, so that every probe (its look-up given up after
2 s, then the connect) finds the Internet; --broker: a mosquitto broker on a
loopback port of its own takes the telemetry (-b), recorded with mosquitto_sub;
--in-lookup: SIGTERM at the first moment from SECONDS on at which the main
thread waits on the probe's look-up (it waits in a futex, and a look-up of
probe.test runs). Printed besides: whether "(lost)" or "Lost Internet
Connection" came after "stopping...", and (--broker) what the last status
message said of the Internet.

  scripts/measure/probe_signal.py [--build build/rel] [--reachable] [--broker] [--in-lookup] SECONDS
                                  [extra program arguments]
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--reachable", action="store_true", help="port 80 accepts: every probe finds the Internet")
    ap.add_argument("--broker", action="store_true", help="a mosquitto broker takes the telemetry")
    ap.add_argument("--in-lookup", action="store_true", help="SIGTERM while the probe waits on its look-up")
    ap.add_argument("seconds", type=float, help="SIGTERM this long after the start")
    ap.add_argument("extra", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    own = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ns.bind((own, 53))  # reads nothing
    receiver = socket.socket()
    receiver.bind((own, 3005))
    receiver.listen(4)
    held = []

    def accept():
        while True:
            try:
                held.append(receiver.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    web = socket.socket()  # port 80: accepting, or with a full accept queue (SYNs dropped)
    web.bind((own, 80))
    fill = []
    if a.reachable:
        web.listen(64)

        def serve():
            while True:
                try:
                    web.accept()[0].close()
                except OSError:
                    return

        threading.Thread(target=serve, daemon=True).start()
    else:
        web.listen(0)
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect((own, 80))
            except BlockingIOError:
                pass
            fill.append(s)
    time.sleep(0.3)
    procs = []
    work = tempfile.mkdtemp(prefix="kerlon_probe_signal_")
    try:
        with open(os.path.join(work, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:2\n" % own)
        with open("/etc/hosts") as src, open(os.path.join(work, "hosts"), "w") as f:
            f.write(src.read() + "%s receiver.test\n" % own)
        broker = ["-b", "127.0.0.1", "-p", "1"]
        if a.broker:
            port = free_port(own)
            with open(os.path.join(work, "mosquitto.conf"), "w") as f:
                f.write("listener %d %s\nallow_anonymous true\npersistence false\n" % (port, own))
            procs.append(subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c",
                                           os.path.join(work, "mosquitto.conf")], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            wait_port(own, port)
            recording = open(os.path.join(work, "mqtt"), "w")
            procs.append(subprocess.Popen(["mosquitto_sub", "-h", own, "-p", str(port), "-v", "-t", "tarvo/#"],
                                          stdout=recording, stderr=subprocess.STDOUT))
            time.sleep(0.5)
            broker = ["-b", own, "-p", str(port), "-n", "probe"]
        args = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"', "sh",
                os.path.join(work, "resolv.conf"), os.path.join(work, "hosts"),
                os.path.join(a.build, "src/app/kerlon")] + broker + ["-j", "ttyKERLONABSENT", "-x",
                "-z", "-k", os.path.join(work, "logs"), "-N", "127.0.0.1:1", "-O", "udp:127.0.0.1:9",
                "-d", "tcp:receiver.test:3005"] + a.extra
        env = dict(os.environ, KERLON_PROBE_HOST="probe.test", KERLON_PROBE_ADDRESS=own)
        t0 = time.time()
        with open(os.path.join(work, "out"), "w") as out, open(os.path.join(work, "err"), "w") as err:
            p = subprocess.Popen(args, stdout=out, stderr=err, cwd=work, env=env)
            while (time.time() - t0 < a.seconds or (a.in_lookup and not in_lookup(p.pid))) and p.poll() is None:
                time.sleep(0.01)
            t = time.time()
            p.send_signal(signal.SIGTERM)
            p.wait()
            ended = time.time()
        said = open(os.path.join(work, "out"), errors="replace").read()
        after = said[said.find("stopping..."):] if "stopping..." in said else ""
        line = "SIGTERM at %.1f s: exit %d %.2f s after it; after \"stopping...\": %s" % (
            t - t0, p.returncode, ended - t, ", ".join(w for w in ("(lost)", "Lost Internet Connection") if w in after)
            or "no loss")
        if a.broker:
            time.sleep(0.5)
            end_all(procs)
            procs = []
            statuses = [m for m in messages(os.path.join(work, "mqtt")) if m[0].endswith("/status")]
            line += "; %d status messages, the last: internet %s" % (
                len(statuses), statuses[-1][1].get("internet") if statuses else "-")
        print(line, flush=True)
    finally:
        end_all(procs)
        shutil.rmtree(work, ignore_errors=True)
    return 0


def free_port(host):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(host, port):
    for _ in range(100):
        try:
            socket.create_connection((host, port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)


def end_all(procs):
    for q in procs:
        q.terminate()
    for q in procs:
        q.wait()


def in_lookup(pid):
    """The program's main thread waits in a futex while a look-up of probe.test
    runs: the probe waits on its look-up."""
    try:
        if open("/proc/%d/syscall" % pid).read().split()[0] != "202":  # futex
            return False
    except (OSError, IndexError):
        return False
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and open("/proc/%s/cmdline" % entry, "rb").read().split(b"\0")[1:2] == [b"probe.test"] \
                    and int(open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()[1]) == pid:
                return True
        except (OSError, IndexError, ValueError):
            continue
    return False


def messages(path):
    """The (topic, JSON payload) of a mosquitto_sub -v recording."""
    out = []
    text = open(path, errors="replace").read()
    for start in [i for i in range(len(text)) if text.startswith("tarvo/", i) and (i == 0 or text[i - 1] == "\n")]:
        topic, _, rest = text[start:].partition(" ")
        try:
            payload, _ = json.JSONDecoder().raw_decode(rest)
        except ValueError:
            continue
        out.append((topic, payload))
    return out


if __name__ == "__main__":
    sys.exit(main())
