#!/usr/bin/env python3
"""The program as a user of its own under a process limit (docs/measurements.md,
"Threads that cannot be started"). Needs root and util-linux (unshare, prlimit,
setpriv).

Each run: the demo's u-blox stream (scripts/replay.py, one simulated minute at
--speed, on port 4001 of a loopback address of the run's own) and its TARVO
stream through RTKLIB's str2str as NTRIP caster, a mosquitto broker, a UDP
output port. The program runs in a mount namespace of its own whose hosts file
names the caster and the broker (caster.test, broker.test: every attempt of
theirs runs a look-up process) and whose resolv.conf names a name server on
port 53 of the run's address that reads no query (options timeout:5
attempts:2); its Internet probe asks for probe.test, which only that name
server could answer (each look-up process of it runs about 10 s, at most 3 at
once), and when that fails connects to port 80 of the run's address, where a
listener opens --online seconds after the start: so the probe says lost until
then and reconnected after it. The streams end
after the replayed minute: the receiver and the caster go silent, are stopped
by the supervision loop and restarted, at the reconnection or after it. The
program runs as a user id of no account and no process, with RLIMIT_NPROC
--nproc (threads count), beside --others processes of that user that end
--others-end seconds after the start; SIGTERM --seconds after the start.

Prints per run the exit status (or the signal), the seconds from SIGTERM to the
exit, the most threads and processes the user had at once, and what the
console said: lines of threads or processes that could not be started (by
kind), restarts that ended "not started", the probe's lost and reconnected
lines, the restarts, failed look-ups, positions logged.

  scripts/measure/thread_limit.py [--build build/rel] [--nproc 5] [--others 0] [--others-end 25]
                                  [--seconds 60] [--online 40] [--speed 4] [--runs 1]
"""
import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "accuracy"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from closing_peer import own_address  # noqa: E402
from silent_peer import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MNT_NS = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
POSITION = "[-3120170.0, 4086925.0, 3761390.0]"  # the demo's site, some 8 m off
ANTENNA = "TRM29659.00     NONE"

# What the console says, counted per run.
PATTERNS = [
    ("abort", r"terminate called|Aborted"),
    ("reader refused", r"(Novatel|NovatelAscii|UBlox|RMode|MicaRTCM3)::start: the reader thread cannot be started"),
    ("caster thread refused", r"MicaNTRIP::start: the client thread cannot be started"),
    ("broker thread refused", r"MQTTClient::start: the network thread cannot be started"),
    ("look-up reader refused", r"HostLookUp: the thread that reads the look-up helpers' answers cannot be started"),
    ("look-up helper refused", r"HostLookUp: the look-up helper .* cannot be started"),
    ("console writer refused", r"console: the writer thread cannot be started"),
    ("restart not started", r"not started, tried again at the next check"),
    ("lost", r"\[INFO\] Lost Internet Connection"),
    ("reconnected", r"\[INFO\] Reconnected Internet"),
    ("caster restart (1)", r"\[INFO\] Ntrip restart\.\.\.\(1\)"),
    ("caster restart (2)", r"\[INFO\] Ntrip restart\.\.\.\(2\)"),
    ("receiver restart (1)", r"\[INFO\] GPS Receiver restart\.\.\.\(1\)"),
    ("receiver restart (2)", r"\[INFO\] GPS Receiver restart\.\.\.\(2\)"),
    ("caster look-up failed", r"name lookup failed for caster\.test"),
    ("broker look-up failed", r"broker name lookup failed for broker\.test"),
]


def unused_uid():
    uid = 300000 + os.getpid() % 10000 * 8
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if not user_tasks(uid):
                return uid
        uid += 1


def user_tasks(uid):
    """Threads of every process whose real user is uid (what RLIMIT_NPROC counts)."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                status = f.read()
        except OSError:
            continue
        uids = re.search(r"^Uid:\s+(\d+)", status, re.M)
        threads = re.search(r"^Threads:\s+(\d+)", status, re.M)
        if uids and threads and int(uids.group(1)) == uid:
            n += int(threads.group(1))
    return n


def within(limit, ready):
    """Whether ready() holds within limit seconds (asked every 0.1 s)."""
    end = time.monotonic() + limit
    while not ready():
        if time.monotonic() > end:
            return False
        time.sleep(0.1)
    return True


def accepts(host, port):
    try:
        socket.create_connection((host, port), 0.5).close()
        return True
    except OSError:
        return False


def as_user(uid, nproc, cmd):
    """cmd with RLIMIT_NPROC nproc as user uid (no groups)."""
    limit = ["prlimit", "--nproc=%d:%d" % (nproc, nproc)] if nproc else []
    return limit + ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"] + cmd


def one_run(a, number):
    host = own_address()
    uid = unused_uid()
    work = tempfile.mkdtemp(prefix="kerlon_thread_limit_")
    os.chmod(work, 0o755)
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    os.chmod(logs, 0o777)
    procs = []
    stop = threading.Event()
    try:
        # A name server that reads no query: a look-up of a name the hosts
        # file lacks holds its process about 10 s.
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind((host, 53))
        with open(os.path.join(work, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:5 attempts:2\n" % host)
        with open("/etc/hosts") as src, open(os.path.join(work, "hosts"), "w") as f:
            f.write(src.read() + "127.0.0.1 caster.test broker.test\n")
        mq = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % mq)
        procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not within(10, lambda: accepts("127.0.0.1", mq)):
            raise RuntimeError("mosquitto did not start")
        rport, cport, gport = free_port(), free_port(), free_port()
        gga = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        gga.bind(("127.0.0.1", gport))
        ready = os.path.join(work, "ready")
        data = os.path.join(ROOT, "data/demo")
        procs.append(subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts/replay.py"),
                                       "--ubx", os.path.join(data, "ublox.ubx"), "--rtcm", os.path.join(data, "tarvo.rtcm3"),
                                       "--ubx-host", host, "--rtcm-port", str(rport), "--speed", str(a.speed),
                                       "--minutes", "1", "--ready", ready],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not within(20, lambda: os.path.exists(ready)):
            raise RuntimeError("the replay did not start")
        procs.append(subprocess.Popen(["str2str", "-in", "tcpcli://127.0.0.1:%d" % rport,
                                       "-out", "ntripc://user:pass@:%d/DEMO" % cport],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not within(20, lambda: accepts("127.0.0.1", cport)):
            raise RuntimeError("str2str did not start")

        # The user's other processes, then the program.
        for _ in range(a.others):
            procs.append(subprocess.Popen(as_user(uid, 0, ["sleep", str(a.others_end)])))
        kerlon = [os.path.join(a.build, "src/app/kerlon"), "-u", "-d", "tcp:%s:4001" % host, "-S", "p",
                  "-N", "caster.test:%d" % cport, "-m", "DEMO", "-b", "broker.test", "-p", str(mq), "-n", "limit",
                  "-O", "udp:127.0.0.1:%d" % gport, "-x", "-o", "-k", logs,
                  "-y", os.path.join(ROOT, "data/igs05.atx"), "-c", os.path.join(ROOT, "data/P1C12011.DCB"),
                  "-R", ANTENNA, "-P", POSITION]
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", MNT_NS, "sh",
               os.path.join(work, "resolv.conf"), os.path.join(work, "hosts")] + as_user(uid, a.nproc, kerlon)
        env = dict(os.environ, KERLON_NTRIP_USER="user", KERLON_NTRIP_PASSWORD="pass",
                   KERLON_PROBE_HOST="probe.test", KERLON_PROBE_ADDRESS=host)
        console_path = os.path.join(work, "console.txt")
        peak = [0]

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], user_tasks(uid))
                time.sleep(0.1)

        def web():
            # The probe's web server: there from --online on.
            if stop.wait(a.online):
                return
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, 80))
            s.listen(16)
            s.settimeout(0.2)
            while not stop.is_set():
                try:
                    c, _ = s.accept()
                    c.close()
                except OSError:
                    pass
            s.close()

        t0 = time.monotonic()
        with open(console_path, "w") as console:
            k = subprocess.Popen(cmd, stdout=console, stderr=subprocess.STDOUT, env=env, cwd=work)
        threading.Thread(target=sample, daemon=True).start()
        threading.Thread(target=web, daemon=True).start()
        while k.poll() is None and time.monotonic() - t0 < a.seconds:
            time.sleep(0.05)
        ended_early = k.poll() is not None
        t_signal = time.monotonic()
        if not ended_early:
            k.send_signal(signal.SIGTERM)
        try:
            k.wait(60)
        except subprocess.TimeoutExpired:
            k.kill()
            k.wait()
        t_exit = time.monotonic() - t_signal
        stop.set()
        text = open(console_path, errors="replace").read()
        counts = {name: len(re.findall(p, text)) for name, p in PATTERNS}
        pos = [f for f in os.listdir(logs) if f.startswith("pos_")]
        positions = len(open(os.path.join(logs, pos[0])).read().splitlines()) if pos else 0
        rc = k.returncode
        status = ("exit %d" % rc) if rc >= 0 else ("signal %s" % signal.Signals(-rc).name)
        when = ("ended by itself %.1f s after the start" % (t_signal - t0)) if ended_early else \
            ("SIGTERM at %.0f s, %s %.2f s after it" % (a.seconds, status, t_exit))
        print("run %d (RLIMIT_NPROC %d, %d other processes to %.0f s): %s; %s; at most %d threads of the user; %s; "
              "%d positions logged" % (number, a.nproc, a.others, a.others_end, status, when, peak[0],
                                       ", ".join("%s %d" % (n, c) for n, c in counts.items() if c), positions),
              flush=True)
        if a.keep:
            print("  console: %s" % console_path)
        return rc
    finally:
        stop.set()
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--nproc", type=int, default=5)
    ap.add_argument("--others", type=int, default=0)
    ap.add_argument("--others-end", type=float, default=25)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--online", type=float, default=40)
    ap.add_argument("--speed", type=float, default=4)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep each run's folder and print the console's path")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if os.geteuid() != 0:
        print("thread_limit.py: needs root (a user of its own, a mount namespace)", file=sys.stderr)
        return 2
    failed = 0
    for n in range(1, a.runs + 1):
        failed += one_run(a, n) != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
