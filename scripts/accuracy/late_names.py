#!/usr/bin/env python3
"""Devices named by host behind name servers that answer late, as a user sees
them: does the program reach them, and how soon.

Everything runs in a network and mount namespace of the script's own (it
re-executes itself under `unshare -n -m`, so it needs root): only `lo`, fixed
ports, and the run's own /etc/resolv.conf and /etc/hosts (the machine's hosts
file, without the run's names) bind-mounted over the machine's. Its peers run in
there too: the demo replay (scripts/replay.py, str2str as caster), a mosquitto
broker, an output consumer, a NovAtel receiver served over TCP, and the name
servers on UDP port 53 of 127.0.0.x: a live one that answers the run's names
(out.test, cas.test, broker.test, rcv.test) after a set delay, each query once,
noting the time of every query (NXDOMAIN at once for other names), and silent
ones that read nothing (the resolver waits out its time-out, 5 s, and asks the
next). Each case prints the look-up time the resolver really takes there
(glibc's getaddrinfo for IPv4, as the program's look-up processes,
kerlon-lookup, call it) and one result line, PASS or FAIL.

  demo-a .. demo-d  the demo (--minutes 3 at --speed 5) with every device named
            by host: -O tcp:out.test:5000 -F 5, -N cas.test:PORT, -b broker.test
            -p 1883, the u-blox receiver through a pseudo-terminal; name servers
              a  the live one, answering after 5.5 s
              b  the live one, answering after 8 s
              c  a silent one, then the live one answering at once
              d  two silent ones, then the live one answering at once
            criteria: the consumer got sentences, all whole; at least 30 % of the
            position log's epochs are PPP-RTK (codes 3 to 5); the broker passed
            telemetry; exit 0 after SIGTERM. Also printed: when the output port,
            the caster and the broker were first connected (seen from the peers'
            side) and the look-ups of each name the live server saw.
  named-a, named-b
            every device named by host behind the live name server answering
            after 5.5 s (a) or 8 s (b): a NovAtel receiver over TCP
            (-d tcp:rcv.test:3003, as in receiver-first), the caster
            (-N cas.test:2101, a listener), the broker (-b broker.test) and a UDP
            output port (-O udp:out.test:5000 -F 1). Criteria: within
            --named-seconds the receiver is read, the caster and the broker are
            connected and a datagram reaches out.test; exit 0 after SIGTERM.
  receiver-first
            -d tcp:rcv.test:3003 (a NovAtel receiver made by
            kerlon_scenario_streams from data/demo/static_10min.scn, served at
            --receiver-speed), the name answered after 8.5 s: the first attempt
            gives up after 7 s, and the receiver must then be read (the program
            has read the receiver's first epoch); exit 0 after SIGTERM.
  receiver-return
            the same receiver, every look-up 8 s: read from the start, gone at
            25 s (connection reset, port closed), listening again at 35 s: read
            again by 40 s (within 5 s of listening); exit 0 after SIGTERM.
  no-such-caster
            -N nosuch.test:2101, a name the live server answers NXDOMAIN at once:
            every "MicaNTRIP::run:: ... - next attempt in N s" line of the
            program must be followed by a look-up of the name within N + 3 s
            (lines whose bound falls after the run's end are not checked).

  truncated the demo's devices named by host as in demo-a (-O tcp:out.test, -N
            cas.test, -b broker.test), the u-blox receiver at --speed 5, behind a
            name server that answers every query "truncated" and whose TCP port
            accepts and never answers (glibc's look-up over TCP then never
            returns; the program ends its look-up processes after 120 s); at
            30 s the names are written into /etc/hosts. Criteria: the output
            port, the caster and the broker are connected within the 110 s run,
            the consumer's sentences are whole, the program's threads stay at
            most 12 above their count at 10 s; exit 0 after SIGTERM. Also
            printed: the program's look-up processes, at most.
  udp-move  -O udp:out.test:5000 (the demo at --speed 4, corrections from the
            caster by address), the live server answering at once; at 40 s
            out.test moves from 127.0.1.1 to 127.0.1.5, where a second consumer
            listens: the sentences must reach it within 75 s of the move; exit 0.
  big-hosts -O udp:out.test:5000 -F 1 with the NovAtel receiver (by address) at
            one epoch a second, out.test the last line of the hosts file: once
            with the machine's lines, once with --hosts-lines more (an
            ad-blocking list). Counted from 10 s on for --big-seconds: the opens
            of the hosts file (inotify) and the datagrams with the gaps between
            them. Criteria: at most 10 opens a minute; datagrams sent; exit 0.
  mbc-udp   -S m -M udp:127.0.0.1:14007 and -S m -M udp: (two runs), the demo's
            corrections sent as datagrams to 127.0.0.1:14007 (no caster): at
            least 30 % of the position log's epochs are PPP-RTK; the banner says
            where the MBC device listens; exit 0 after SIGTERM.

  search    -N cas:2101 (a caster of the script's own, listening on cas's
            address), resolv.conf: a silent name server, then the live one
            answering at once (cas as written; NXDOMAIN for the rest), and
            "search a.lan b.lan c.lan": the caster connected within 35 s.
  timeout   the same with "options timeout:1 attempts:1" in place of the
            search line: the caster connected within 4 s.
  myhostname
            -b HOSTNAME (this machine's host name, which the run's hosts file
            does not hold), nsswitch.conf "hosts: files myhostname dns", a
            mosquitto broker listening on every address: the program is its
            client within 10 s when glibc's getaddrinfo finds the name there
            (the myhostname module installed), and never when it does not.
  rules     glibc's look-ups, one row each (RULES below): name servers
            answering late (after 3, 5.5, 6 and 8 s), a scoped link-local
            server, use-vc with a server on TCP alone, HOSTALIASES, "search
            a.lan ; b.lan", "nameserver 127.53.1", indented lines, a name only
            on the ::1 line of /etc/hosts, every search domain, LOCALDOMAIN,
            "server failure", "refused" and "not implemented" from one server
            and from every server, the name as written asked first and refused
            or unanswered, a search domain no server answers, the time-outs of
            silent servers, a trailing dot in /etc/hosts. Name servers of the
            script's own (127.0.0.6-8 unless the row says otherwise) answer each
            name as the row says. Each row is looked up with glibc (getaddrinfo,
            as above) and by the program (-N NAME:2101, a caster listening on
            every address the row's servers or hosts file give), whose look-up
            processes are watched in /proc. Criteria: the program's first
            look-up process ends within glibc's look-up time + 1.5 s; a name
            glibc finds, the caster connection is at the same address; a name
            glibc does not find, the program connects nowhere and the questions
            its first look-up process asked before the next one began are
            glibc's first ones (the same names of the same servers in the same
            order).

  scripts/accuracy/late_names.py                       all cases
  scripts/accuracy/late_names.py --case demo-b
  scripts/accuracy/late_names.py --case demo           demo-a to demo-d
  scripts/accuracy/late_names.py --build build/rel --case no-such-caster --console

--build (default build/rel) is the build of the program; a folder with no
build yet is configured as a Release build first, and the program and
kerlon_scenario_streams are built there before the run. --console prints the
program's time-stamped console lines after each case (the last 40 are printed
anyway when its exit code is not 0). The run's temporary folder is removed at its end.
Exit status 0 when every case met its criteria, 1 when one did not, 2 when the
run could not be made.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import silent_peer as sp  # noqa: E402

ROOT = sp.ROOT
INSIDE = "KERLON_LATE_NAMES_NAMESPACE"  # set in the re-executed script
NAMES = {"out.test": "127.0.1.1", "cas.test": "127.0.1.2", "broker.test": "127.0.1.3", "rcv.test": "127.0.1.4"}
LIVE = "127.0.0.2"
SILENT = ("127.0.0.3", "127.0.0.4")
OUTPUT_PORT, BROKER_PORT, SUB_PORT, RECEIVER_PORT = 5000, 1883, 1884, 3003
VARIANTS = {  # the demo's name servers, in resolv.conf's order, and the live one's delay
    "a": ([LIVE], 5.5),
    "b": ([LIVE], 8.0),
    "c": ([SILENT[0], LIVE], 0.0),
    "d": ([SILENT[0], SILENT[1], LIVE], 0.0),
}
TRUNCATING = "127.0.0.5"  # answers every query "truncated"; its TCP port never answers
MOVED_OUT = "127.0.1.5"  # where out.test moves in udp-move
MBC_PORT = 14007
CASTER_PORT = 2101
NAMED_DELAYS = {"a": 5.5, "b": 8.0}  # the named cases' live name server
CASES = ["demo-a", "demo-b", "demo-c", "demo-d", "named-a", "named-b", "receiver-first", "receiver-return",
         "no-such-caster", "truncated", "udp-move", "mbc-udp", "big-hosts", "search", "timeout", "myhostname", "rules"]
SHORT_CASTER = ("cas", "127.0.1.6")  # the short name of the search and timeout cases
# The system resolver's look-up, as the program's look-up processes make it:
# getaddrinfo for IPv4 stream sockets (getent ahostsv4
# asks for configured addresses, which a namespace with only lo lacks).
RESOLVE = """import socket, sys, time
t = time.monotonic()
try:
    socket.getaddrinfo(sys.argv[1], None, socket.AF_INET, socket.SOCK_STREAM)
except OSError:
    pass
print(time.monotonic() - t)
"""
NOVATEL_SYNC = b"\xaa\x44\x12"
NOVATEL_POSITION_IDS = (42, 43)  # BESTPOSB, RANGEB: the first epoch's frames


# --- Name servers ------------------------------------------------------------

def parse_query(data):
    """(id, flags, name, qtype, question bytes) of a DNS query of one question,
    None for anything else."""
    if len(data) < 12:
        return None
    qid, flags, qdcount = struct.unpack_from(">HHH", data)
    if flags & 0x8000 or qdcount != 1:
        return None
    labels = []
    i = 12
    while i < len(data) and data[i] != 0:
        length = data[i]
        if length & 0xC0 or i + 1 + length > len(data):
            return None
        labels.append(data[i + 1:i + 1 + length])
        i += 1 + length
    if i + 5 > len(data):
        return None
    qtype = struct.unpack_from(">H", data, i + 1)[0]
    name = b".".join(labels).decode("ascii", "replace").lower()
    return qid, flags, name, qtype, data[12:i + 5]


def reply(qid, flags, question, rcode, address=None):
    """The answer to a query: its question, and one A record of address (name
    given by a pointer to the question's) when address is given."""
    out_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode  # QR AA RD RA
    answer = b""
    if address is not None:
        answer = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return struct.pack(">HHHHHH", qid, out_flags, 1, 1 if answer else 0, 0, 0) + question + answer


def incoming(sock):
    """Each DNS query of one question that comes to sock: (time, parse_query's
    tuple, peer), until sock is closed."""
    while True:
        try:
            data, peer = sock.recvfrom(4096)
        except OSError:
            return
        now = time.monotonic()
        query = parse_query(data)
        if query is not None:
            yield now, query, peer


class LiveNameServer:
    """Answers A queries for names (name -> address) delay s after each query
    came, every query once; other query types of those names get no record
    (NOERROR) after the same delay, unknown names NXDOMAIN at once. Notes every
    query: (time, name, query type, look-up), where a look-up is the client's
    socket and query id, which the resolver keeps when it asks again."""

    def __init__(self, address, names):
        self.names = names
        self.delay = 0.0
        self.queries = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        for now, query, peer in incoming(self.sock):
            qid, flags, name, qtype, question = query
            with self.lock:
                self.queries.append((now, name, qtype, (peer, qid)))
            if name not in self.names:
                self.send(reply(qid, flags, question, 3), peer)
                continue
            answer = reply(qid, flags, question, 0, self.names[name] if qtype == 1 else None)
            timer = threading.Timer(self.delay, self.send, (answer, peer))
            timer.daemon = True
            timer.start()

    def send(self, data, peer):
        try:
            self.sock.sendto(data, peer)
        except OSError:
            pass

    def lookups(self, name, since):
        """Start times of the look-ups of name (A queries) from since on, and the
        count of every query of name (repeats and other types included)."""
        first = {}
        queries = 0
        with self.lock:
            for t, n, qtype, key in self.queries:
                if n != name or t < since:
                    continue
                queries += 1
                if qtype == 1 and key not in first:
                    first[key] = t
        return sorted(first.values()), queries


class TruncatingNameServer:
    """Answers every query over UDP with no record and the "truncated" flag,
    so that the resolver asks again over TCP; its TCP port accepts and never
    answers (glibc then waits for good). Counts the UDP queries and the TCP
    connections."""

    def __init__(self, address):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, 53))
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, 53))
        self.tcp.listen(64)
        self.queries = 0
        self.held = []  # accepted connections, never answered
        threading.Thread(target=self.serve_udp, daemon=True).start()
        threading.Thread(target=self.serve_tcp, daemon=True).start()

    def serve_udp(self):
        while True:
            try:
                data, peer = self.udp.recvfrom(4096)
            except OSError:
                return
            query = parse_query(data)
            if query is None:
                continue
            qid, flags, _, _, question = query
            self.queries += 1
            out_flags = 0x8000 | 0x0400 | 0x0200 | (flags & 0x0100) | 0x0080  # QR AA TC RD RA
            try:
                self.udp.sendto(struct.pack(">HHHHHH", qid, out_flags, 1, 0, 0, 0) + question, peer)
            except OSError:
                pass

    def serve_tcp(self):
        while True:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            self.held.append(conn)


def thread_count(pid):
    """The threads of process pid now, None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Namespace:
    """What the cases share inside the namespace: the name servers, and the
    resolv.conf and hosts files bind-mounted over the machine's."""

    def __init__(self, work):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.live = LiveNameServer(LIVE, NAMES)
        self.silent = []
        for address in SILENT:  # nobody reads them
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 53))
            self.silent.append(s)
        self.truncating = TruncatingNameServer(TRUNCATING)
        self.resolv = os.path.join(work, "resolv.conf")
        self.nsswitch = os.path.join(work, "nsswitch.conf")
        self.hosts_line("files dns")
        hosts = self.hosts = os.path.join(work, "hosts")
        with open("/etc/hosts") as f:
            lines = [l for l in f.read().splitlines(True) if not any(n in l.split() for n in NAMES)]
        self.hosts_lines = lines
        with open(hosts, "w") as f:
            f.writelines(lines)
        self.servers([LIVE], 0.0)
        for path, target in ((self.resolv, "/etc/resolv.conf"), (hosts, "/etc/hosts"),
                             (self.nsswitch, "/etc/nsswitch.conf")):
            subprocess.run(["mount", "--bind", path, target], check=True)

    def servers(self, addresses, delay, settings="options timeout:5 attempts:2\n"):
        """resolv.conf naming addresses in turn (rewritten in place: the bind
        mount shows it), and the live server's delay."""
        with open(self.resolv, "w") as f:
            f.write("".join("nameserver %s\n" % a for a in addresses) + settings)
        self.live.delay = delay

    def hosts_line(self, sources):
        """nsswitch.conf's hosts: line (rewritten in place)."""
        with open(self.nsswitch, "w") as f:
            f.write("hosts: %s\n" % sources)

    def names_in_hosts(self, on):
        """The run's names in the hosts file (rewritten in place), or not."""
        with open(self.hosts, "w") as f:
            f.writelines(self.hosts_lines + (["%s %s\n" % (a, n) for n, a in NAMES.items()] if on else []))

    def measure(self, name):
        """The resolver's look-up time of name here and the queries the live
        server got for it."""
        since = time.monotonic()
        took = float(subprocess.run([sys.executable, "-c", RESOLVE, name], stdout=subprocess.PIPE).stdout)
        time.sleep(0.2)
        return took, self.live.lookups(name, since)[1]

    def setup(self, label, addresses, delay, name):
        self.servers(addresses, delay)
        took, queries = self.measure(name)
        print("%s: name servers: %s; a look-up of %s takes %.2f s here (getaddrinfo, %d quer%s at the live "
              "server)" % (label, describe(addresses, delay), name, took, queries, "y" if queries == 1 else "ies"),
              flush=True)
        return took


def describe(addresses, delay):
    if addresses == [TRUNCATING]:
        return "one answering every query truncated, its TCP port silent"
    silent = sum(1 for a in addresses if a in SILENT)
    text = "%d silent, then " % silent if silent else ""
    return text + "the live one answering after %g s" % delay


# --- The program and its peers ------------------------------------------------

class Program:
    """The program with its standard output and error read line by line, each
    line noted with its time after the start."""

    def __init__(self, kerlon, args, env_extra=None):
        self.lines = []  # (s after the start, "out" or "err", text)
        self.closed = None  # s after the start, when its output ended
        self.code = self.took = self.ended_by_itself = None  # how it ended (stop())
        self.lock = threading.Lock()
        env = {k: v for k, v in os.environ.items() if k not in ("RES_OPTIONS", "LOCALDOMAIN", "HOSTALIASES")}
        env.update(env_extra or {})
        self.t0 = time.monotonic()
        self.p = subprocess.Popen([kerlon] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.readers = [threading.Thread(target=self.read, args=(self.p.stdout, "out"), daemon=True),
                        threading.Thread(target=self.read, args=(self.p.stderr, "err"), daemon=True)]
        for r in self.readers:
            r.start()

    def read(self, pipe, which):
        for raw in iter(pipe.readline, b""):
            t = time.monotonic() - self.t0
            with self.lock:
                self.lines.append((t, which, raw.decode(errors="replace").rstrip("\r\n")))
        self.closed = time.monotonic() - self.t0

    def ended(self):
        """How the run ended: by itself (before SIGTERM) or after it."""
        if self.ended_by_itself is not None:
            return "ended by itself %.1f s after the start with exit %d" % (self.ended_by_itself, self.code)
        return "exit %d %.2f s after SIGTERM" % (self.code, self.took)

    def now(self):
        return time.monotonic() - self.t0

    def at(self, t):
        """A time of the harness's clock as s after the program's start."""
        return None if t is None else t - self.t0

    def matching(self, pattern):
        with self.lock:
            return [(t, line, m) for t, _, line in self.lines for m in [re.search(pattern, line)] if m]

    def first(self, pattern):
        found = self.matching(pattern)
        return found[0][0] if found else None

    def kill(self):
        """SIGKILL when the program still runs (a case's clean-up after a
        failure), and its end waited for."""
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()

    def stop(self):
        """SIGTERM, unless the program ended before: its exit code."""
        if self.p.poll() is not None:
            for r in self.readers:
                r.join(5)
            self.ended_by_itself = self.closed
            self.code, self.took = self.p.returncode, None
        else:
            self.code, self.took = sp.end_run(self.p)
            for r in self.readers:
                r.join(5)
        return self.code

    def console(self, last=None):
        with self.lock:
            lines = self.lines[-last:] if last else list(self.lines)
        return "".join("  %7.2f %s %s\n" % (t, which, line) for t, which, line in lines)


class ConnectionWatch:
    """Notes, from the kernel's table of TCP sockets, when a connection to each
    watched address:port (label -> (address, port)) first stood, and how many
    there were."""

    def __init__(self, targets):
        self.keys = {}
        for label, (address, port) in targets.items():
            self.keys[endpoint((address, port))] = label
        self.first = {label: None for label in targets}
        self.peers = {label: set() for label in targets}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            now = time.monotonic()
            for fields in tcp_table():
                label = self.keys.get(fields[1])
                if label is not None and fields[3] == "01":  # ESTABLISHED
                    self.peers[label].add(fields[2])
                    if self.first[label] is None:
                        self.first[label] = now
            time.sleep(0.05)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def tcp_table():
    try:
        with open("/proc/net/tcp") as f:
            return [l.split() for l in f.read().splitlines()[1:]]
    except OSError:
        return []


def endpoint(address_port):
    """An (address, port) as the kernel's table writes it."""
    address, port = address_port
    return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(address))[0], port)


def program_read_all(conn):
    """The program has read everything sent on conn: none of it unacknowledged
    here, none of it unread in its socket."""
    try:
        if struct.unpack("i", fcntl.ioctl(conn, termios.TIOCOUTQ, b"\0\0\0\0"))[0] > 0:  # unacknowledged
            return False
        program, own = endpoint(conn.getpeername()), endpoint(conn.getsockname())
    except OSError:
        return False
    for fields in tcp_table():
        if fields[1] == program and fields[2] == own:
            return int(fields[4].split(":")[1], 16) == 0
    return False


class Consumer:
    """The output port's peer: accepts connections on address:port and keeps
    what each brought."""

    def __init__(self, address, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        self.received = []  # one bytes object per connection
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conns = []
        while not self.stopped.is_set():
            r, _, _ = select.select([self.listener] + [c for c, _ in conns], [], [], 0.1)
            if self.listener in r:
                c, _ = self.listener.accept()
                self.received.append(b"")
                conns.append((c, len(self.received) - 1))
            for c, k in list(conns):
                if c in r:
                    try:
                        data = c.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        self.received[k] += data
                    else:
                        c.close()
                        conns.remove((c, k))
        for c, _ in conns:
            c.close()
        self.listener.close()

    def sentences(self):
        """(sentences, whole ones): a connection's bytes after its last line end
        count as one sentence cut."""
        total = whole = 0
        for data in self.received:
            lines = data.split(b"\r\n")
            tail = lines.pop()
            total += len(lines) + (1 if tail else 0)
            whole += sum(1 for l in lines if sp.sentence_ok(l))
        return total, whole

    def stop(self):
        self.stopped.set()
        self.thread.join()


def start_broker(work, procs):
    """mosquitto for the program on broker.test's address and for the
    telemetry's subscriber on 127.0.0.1; the subscriber's topic lines (one per
    message) with their times."""
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d %s\nlistener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                % (BROKER_PORT, NAMES["broker.test"], SUB_PORT))
    log = open(os.path.join(work, "mosquitto.log"), "wb")
    procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=log, stderr=log))
    log.close()
    if not sp.wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", SUB_PORT)) == 0, 10):
        raise RuntimeError("mosquitto did not start")
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(SUB_PORT), "-t", "tarvo/#", "-F", "%t"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs.append(sub)
    messages = []

    def read():
        for raw in iter(sub.stdout.readline, b""):
            messages.append((time.monotonic(), raw.decode(errors="replace").strip()))
    threading.Thread(target=read, daemon=True).start()
    return messages


def corrected_epochs(logs):
    """(epochs in the position log, PPP-RTK epochs: codes 3 to 5)."""
    total = corrected = 0
    for name in os.listdir(logs) if os.path.isdir(logs) else []:
        if name.startswith("pos_") and name.endswith(".txt"):
            for line in sp.read(os.path.join(logs, name)).splitlines():
                fields = line.split()
                if len(fields) >= 6 and fields[2].isdigit():
                    total += 1
                    corrected += int(fields[2]) in (3, 4, 5)
    return total, corrected


def since_start(program, t):
    return "never" if t is None else "%.1f s" % program.at(t)


# --- NovAtel receiver served over TCP ------------------------------------------

def novatel_epochs(data):
    """(header, [(GPS time s, bytes)]): the binary frames (and the text between
    them, with the frame before it) grouped by their header's time; the header
    is what comes before the first epoch (ionosphere, ephemerides)."""
    frames = []
    i = data.find(NOVATEL_SYNC)
    while 0 <= i and i + 28 <= len(data):
        end = i + data[i + 3] + struct.unpack_from("<H", data, i + 8)[0] + 4
        if data[i + 3] < 28 or end > len(data):
            i = data.find(NOVATEL_SYNC, i + 1)
            continue
        mid, week, ms = struct.unpack_from("<H", data, i + 4)[0], *struct.unpack_from("<HI", data, i + 14)
        frames.append((i, mid, week * 604800.0 + ms / 1000.0))
        i = data.find(NOVATEL_SYNC, end)
    starts = [f[0] for f in frames[1:]] + [len(data)]
    first = next(k for k, f in enumerate(frames) if f[1] in NOVATEL_POSITION_IDS)
    header = data[:frames[first][0]]
    epochs = []
    for (start, _, t), stop in list(zip(frames, starts))[first:]:
        if epochs and epochs[-1][0] == t:
            epochs[-1] = (t, epochs[-1][1] + data[start:stop])
        else:
            epochs.append((t, data[start:stop]))
    return header, epochs


class NovatelServer:
    """A NovAtel receiver on a TCP port: sends its header and then each epoch
    at its time on the receiver's clock (started at the first listen(),
    scaled by speed), from the epoch due at the connect on; reads and discards
    the program's commands. Notes per connection when it was accepted, when
    the first command came, and when the program had read the first epoch."""

    def __init__(self, address, port, stream, speed):
        self.address, self.port, self.speed = address, port, speed
        with open(stream, "rb") as f:
            self.header, self.epochs = novatel_epochs(f.read())
        self.clock = None
        self.connections = []  # {"accepted", "commands", "read", "text"}
        self.closing = threading.Event()
        self.listener = self.conn = self.thread = None

    def due(self, k):
        return self.clock + (self.epochs[k][0] - self.epochs[0][0]) / self.speed

    def listen(self):
        if self.clock is None:
            self.clock = time.monotonic()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.address, self.port))
        self.listener.listen(4)
        self.closing.clear()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return time.monotonic()

    def drop(self):
        """Resets the connection and stops listening."""
        self.closing.set()
        self.thread.join()
        if self.conn is not None:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.conn.close()
            self.conn = None
        self.listener.close()
        return time.monotonic()

    def serve(self):
        while not self.closing.is_set():
            if not select.select([self.listener], [], [], 0.1)[0]:
                continue
            conn, _ = self.listener.accept()
            if self.conn is not None:
                self.conn.close()
            self.conn = conn
            rec = {"accepted": time.monotonic(), "commands": None, "read": None, "text": b""}
            self.connections.append(rec)
            threading.Thread(target=self.commands, args=(conn, rec), daemon=True).start()
            self.send(conn, rec)

    def commands(self, conn, rec):
        while not self.closing.is_set():
            try:
                if not select.select([conn], [], [], 0.2)[0]:
                    continue
                data = conn.recv(4096)
            except (OSError, ValueError):
                return
            if not data:
                return
            if rec["commands"] is None:
                rec["commands"] = time.monotonic()
            rec["text"] += data

    def send(self, conn, rec):
        now = time.monotonic()
        first = next((k for k in range(len(self.epochs)) if self.due(k) >= now), len(self.epochs))
        try:
            conn.sendall(self.header)
            for k in range(first, len(self.epochs)):
                # Until the epoch is due: has the program read what was sent?
                while time.monotonic() < self.due(k):
                    if self.closing.is_set():
                        return
                    if rec["read"] is None and k > first and program_read_all(conn):
                        rec["read"] = time.monotonic()
                    time.sleep(0.02)
                conn.sendall(self.epochs[k][1])
        except OSError:
            pass  # the connection ended

    def first_read(self, after=0.0):
        return next((c["read"] for c in self.connections if c["read"] is not None and c["read"] >= after), None)


def quiet_args(work, closed):
    """Every other device away on loopback: nothing listens on closed."""
    return ["-S", "p", "-b", "127.0.0.1", "-p", str(closed), "-j", "ttyKERLONABSENT", "-k",
            os.path.join(work, "logs")]


# --- Cases -------------------------------------------------------------------

def plural(n, word, many=None):
    return "%d %s" % (n, word if n == 1 else many or word + "s")


def verdict(label, lookup, failed, details):
    """The case's result line."""
    print("%s: %s (look-ups %.1f s%s): %s" % (label, "FAIL" if failed else "PASS", lookup,
                                             "; failed: " + ", ".join(failed) if failed else "", details), flush=True)
    return not failed


def show(a, program):
    """The program's console with --console, or when it did not end with exit 0."""
    if a.console or program.code != 0:
        sys.stdout.write(program.console(None if a.console else 40))


def end_all(stop, parts, program, procs):
    """A case's clean-up: its threads, peers (anything with stopped and stop()),
    the program if it still runs, and the helper processes."""
    stop.set()
    for part in parts:
        if part is not None and not part.stopped.is_set():
            part.stop()
    if program is not None:
        program.kill()
    for p in procs:
        p.terminate()
        p.wait()


def demo_case(a, ns, kerlon, work, variant):
    label = "demo-" + variant
    servers, delay = VARIANTS[variant]
    lookup = ns.setup(label, servers, delay, "cas.test")
    procs, stop = [], threading.Event()
    logs = os.path.join(work, "logs")
    consumer = watch = program = None
    try:
        messages = start_broker(work, procs)
        consumer = Consumer(NAMES["out.test"], OUTPUT_PORT)
        ubx, caster, done = sp.start_demo(work, a.minutes, a.speed, procs)
        watch = ConnectionWatch({"output": (NAMES["out.test"], OUTPUT_PORT), "caster": (NAMES["cas.test"], caster),
                                 "broker": (NAMES["broker.test"], BROKER_PORT)})
        master, slave = pty.openpty()
        tty.setraw(slave)
        args = ["-u", "-d", os.ttyname(slave), "-N", "cas.test:%d" % caster, "-m", "DEMO", "-A", "user:pass",
                "-O", "tcp:out.test:%d" % OUTPUT_PORT, "-F", "5", "-x", "-n", "late",
                "-y", os.path.join(ROOT, "data/igs05.atx"), "-c", os.path.join(ROOT, "data/P1C12011.DCB"),
                "-R", "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]",
                "-S", "p", "-b", "broker.test", "-p", str(BROKER_PORT), "-j", "ttyKERLONABSENT", "-k", logs]
        program = Program(kerlon, args)
        sp.wait_for(lambda: program.first("Coorndiate System") is not None or program.p.poll() is not None, 60)
        banner = program.first("Coorndiate System")
        count = [0, None]
        threading.Thread(target=sp.counting_bridge, args=(ubx, master, stop, count), daemon=True).start()
        sp.wait_for(lambda: os.path.exists(done) or program.p.poll() is not None, a.minutes * 60 / a.speed + 60)
        time.sleep(2)  # the last epochs through the terminal
        end = time.monotonic()
        code = program.stop()
        watch.stop()
        consumer.stop()
        sentences, whole = consumer.sentences()
        epochs, corrected = corrected_epochs(logs)
        share = 100.0 * corrected / epochs if epochs else 0.0
        telemetry = sum(1 for t, _ in messages if t <= end)
        failed = [n for n, bad in (("output", sentences == 0 or whole != sentences), ("corrections", share < 30),
                                   ("telemetry", telemetry == 0), ("exit", code != 0)) if bad]
        seen = []
        for device, name in (("output", "out.test"), ("caster", "cas.test"), ("broker", "broker.test")):
            starts, queries = ns.live.lookups(name, program.t0)
            seen.append("%s first connected %s (%s; %s of %s, %s)" % (
                device, since_start(program, watch.first[device]), plural(len(watch.peers[device]), "connection"),
                plural(len(starts), "look-up"), name, plural(queries, "query", "queries")))
        verdict(label, lookup, failed, "consumer %d sentences, %d whole; %d of %d position epochs PPP-RTK (%.0f %%; "
                "%d receiver epochs passed); %s; %s; banner %s; %s"
                % (sentences, whole, corrected, epochs, share, count[0], plural(telemetry, "telemetry message"),
                   program.ended(), "never" if banner is None else "%.1f s" % banner, "; ".join(seen)))
        show(a, program)
        return not failed
    finally:
        end_all(stop, (watch, consumer), program, procs)


def receiver_case(a, ns, kerlon, work, stream, returning):
    label = "receiver-return" if returning else "receiver-first"
    lookup = ns.setup(label, [LIVE], 8.0 if returning else 8.5, "rcv.test")
    server = NovatelServer(NAMES["rcv.test"], RECEIVER_PORT, stream, a.receiver_speed)
    closed = sp.free_port()
    args = ["-d", "tcp:rcv.test:%d" % RECEIVER_PORT, "-N", "127.0.0.1:%d" % closed,
            "-O", "udp:127.0.0.1:%d" % closed] + quiet_args(work, closed)
    server.listen()
    program = Program(kerlon, args)

    def running():
        return program.p.poll() is None
    try:
        if returning:
            sp.wait_for(lambda: not running(), max(0.0, 25 - program.now()))
            read = server.first_read()
            lost = back = again = None
            if running():
                lost = server.drop()
                sp.wait_for(lambda: not running(), max(0.0, 35 - program.now()))
            if running():
                back = server.listen()
                sp.wait_for(lambda: server.first_read(back) is not None or not running(), 40)
                again = server.first_read(back)
        else:
            sp.wait_for(lambda: server.first_read() is not None or not running(), 45)
            read = again = server.first_read()
        time.sleep(3 if again is not None and running() else 0)
        program.stop()
        server.drop()
    finally:
        program.kill()
        if not server.closing.is_set():
            server.drop()
    starts = ns.live.lookups("rcv.test", program.t0)[0]
    if not returning:
        gave_up = program.first(r"rcv\.test.*no answer within 7 s")
        first = server.connections[0] if server.connections else {}
        failed = [n for n, bad in (("no give-up line", gave_up is None), ("never read", read is None),
                                   ("exit", program.code != 0)) if bad]
        verdict(label, lookup, failed, "first attempt gave up %s; connected %s, first command %s, first epoch read "
                "%s; %s; %s of rcv.test" % ("never" if gave_up is None else "at %.1f s" % gave_up,
                                           since_start(program, first.get("accepted")),
                                           since_start(program, first.get("commands")), since_start(program, read),
                                           program.ended(), plural(len(starts), "look-up")))
    else:
        lost_line = program.first(r"GPS Receiver lost")
        failed = [n for n, bad in (("not read before the loss", read is None),
                                   ("not read again by 40 s", again is None or again - back > 40 - 35),
                                   ("exit", program.code != 0)) if bad]
        if back is None:
            away = "the program ended before %s" % ("the receiver came back" if lost else "the receiver went away")
        else:
            reconnected = next((c["accepted"] for c in server.connections if c["accepted"] >= back), None)
            away = ("gone at %.1f s (loss line %s), listening again at %.1f s: connected again %s, read again %s"
                    % (program.at(lost), "never" if lost_line is None else "at %.1f s" % lost_line, program.at(back),
                       "never" if reconnected is None else "%.1f s after" % (reconnected - back),
                       "never" if again is None else "%.1f s after" % (again - back)))
        verdict(label, lookup, failed, "first epoch read %s; %s; %s; %s of rcv.test (%d after the loss)"
                % (since_start(program, read), away, program.ended(), plural(len(starts), "look-up"),
                   sum(1 for t in starts if lost is not None and t >= lost)))
    show(a, program)
    return not failed


def no_such_caster(a, ns, kerlon, work):
    label = "no-such-caster"
    lookup = ns.setup(label, [LIVE], 0.0, "nosuch.test")
    closed = sp.free_port()
    master, slave = pty.openpty()
    tty.setraw(slave)
    args = ["-u", "-d", os.ttyname(slave), "-N", "nosuch.test:2101", "-O", "udp:127.0.0.1:%d" % closed]
    program = Program(kerlon, args + quiet_args(work, closed))
    try:
        sp.wait_for(lambda: program.p.poll() is not None, a.caster_seconds)
        end = program.now()
        program.stop()
    finally:
        program.kill()
        os.close(master)
        os.close(slave)
    starts = [program.at(t) for t in ns.live.lookups("nosuch.test", program.t0)[0]]
    lines = program.matching(r"MicaNTRIP::run:: .* - next attempt in ([0-9.]+) s")
    checked = late = 0
    report = []
    for t, line, m in lines:
        bound = float(m.group(1)) + 3
        following = next((s for s in starts if s > t), None)
        if following is not None and following - t <= bound:
            result = "in time"
        elif t + bound > end:
            result = "not due before the end"
        else:
            result = "LATE (bound %g s)" % bound
            late += 1
        checked += result != "not due before the end"
        report.append("  %6.1f s  %s -> next look-up %s: %s" % (
            t, line.strip(), "never" if following is None else "at %.1f s (%.1f s later)" % (following, following - t),
            result))
    failed = [n for n, bad in (("no line checked", checked == 0), ("%d late" % late, late > 0),
                               ("exit", program.code != 0)) if bad]
    verdict(label, lookup, failed, "%s in %.0f s, %d checked, %d followed late by a look-up; look-ups of nosuch.test "
            "at %s s; %s" % (plural(len(lines), "attempt line"), end, checked, late,
                            ", ".join("%.1f" % s for s in starts) or "no", program.ended()))
    print("\n".join(report), flush=True)
    show(a, program)
    return not failed


def demo_program_args(caster, output, logs, broker="broker.test", extra=()):
    return ["-N", caster, "-m", "DEMO", "-A", "user:pass", "-O", output, "-F", "5", "-x", "-n", "late",
            "-y", os.path.join(ROOT, "data/igs05.atx"), "-c", os.path.join(ROOT, "data/P1C12011.DCB"),
            "-R", "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]",
            "-b", broker, "-p", str(BROKER_PORT), "-j", "ttyKERLONABSENT", "-k", logs] + list(extra)


class ThreadWatch:
    """The program's thread count every half second: the most, and the most
    from a given time on; and the most look-up processes it ran at once."""

    def __init__(self, program):
        self.samples = []  # (s after the start, threads)
        self.processes = 0
        self.stopped = threading.Event()

        def run():
            while not self.stopped.is_set():
                n = thread_count(program.p.pid)
                if n is not None:
                    self.samples.append((program.now(), n))
                    self.processes = max(self.processes, len(lookup_children(program.p.pid)))
                time.sleep(0.5)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def at(self, t):
        return next((n for s, n in self.samples if s >= t), None)

    def most(self, since=0.0):
        return max((n for s, n in self.samples if s >= since), default=None)


def truncated_case(a, ns, kerlon, work):
    """Devices named by host behind a name server whose answers come
    truncated and whose TCP port never answers; the names in /etc/hosts at 30 s."""
    label = "truncated"
    ns.names_in_hosts(False)
    ns.servers([TRUNCATING], 0.0)
    print("%s: name servers: %s; the names are written into /etc/hosts %g s after the start, the run ends at %g s"
          % (label, describe([TRUNCATING], 0), a.hosts_at, a.truncated_seconds), flush=True)
    procs, stop = [], threading.Event()
    logs = os.path.join(work, "logs")
    consumer = watch = program = threads = None
    try:
        messages = start_broker(work, procs)
        consumer = Consumer(NAMES["out.test"], OUTPUT_PORT)
        minutes = a.truncated_seconds * a.speed / 60 + 1
        ubx, caster, _ = sp.start_demo(work, minutes, a.speed, procs)
        watch = ConnectionWatch({"output": (NAMES["out.test"], OUTPUT_PORT), "caster": (NAMES["cas.test"], caster),
                                 "broker": (NAMES["broker.test"], BROKER_PORT)})
        master, slave = pty.openpty()
        tty.setraw(slave)
        program = Program(kerlon, ["-u", "-d", os.ttyname(slave), "-S", "p"] + demo_program_args(
            "cas.test:%d" % caster, "tcp:out.test:%d" % OUTPUT_PORT, logs))
        threads = ThreadWatch(program)
        count = [0, None]
        threading.Thread(target=sp.counting_bridge, args=(ubx, master, stop, count), daemon=True).start()
        sp.wait_for(lambda: program.p.poll() is not None, max(0.0, a.hosts_at - program.now()))
        hosts_at = time.monotonic()
        ns.names_in_hosts(True)
        sp.wait_for(lambda: program.p.poll() is not None, max(0.0, a.truncated_seconds - program.now()))
        end = time.monotonic()
        code = program.stop()
        threads.stop()
        watch.stop()
        consumer.stop()
        sentences, whole = consumer.sentences()
        epochs, corrected = corrected_epochs(logs)
        telemetry = sum(1 for t, _ in messages if t <= end)
        base = threads.at(10.0)
        most = threads.most(10.0)
        unreached = [d for d in ("output", "caster", "broker") if watch.first[d] is None]
        failed = [n for n, bad in (("not reached: " + ", ".join(unreached), bool(unreached)),
                                   ("output", sentences == 0 or whole != sentences),
                                   ("threads", base is None or most is None or most > base + 12),
                                   ("exit", code != 0)) if bad]
        seen = ["%s first connected %s (%.1f s after the hosts file)" % (
            d, since_start(program, watch.first[d]), watch.first[d] - hosts_at) if watch.first[d] else d + " never"
            for d in ("output", "caster", "broker")]
        verdict(label, 0.0, failed, "%s; consumer %d sentences, %d whole; %d of %d position epochs PPP-RTK; %s; "
                "threads %s at 10 s, at most %s from then on, %s at the end; look-up processes at most %d at "
                "once; %d truncated answers, %d TCP connections held by the name server; %s"
                % ("; ".join(seen), sentences, whole, corrected, epochs, plural(telemetry, "telemetry message"),
                   base, most, threads.samples[-1][1] if threads.samples else None, threads.processes,
                   ns.truncating.queries,
                   len(ns.truncating.held), program.ended()))
        show(a, program)
        return not failed
    finally:
        ns.names_in_hosts(False)
        end_all(stop, (watch, consumer, threads), program, procs)


class UdpConsumer:
    """Datagrams that come to address:port, with their times."""

    def __init__(self, address, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.sock.settimeout(0.2)
        self.received = []  # (time, bytes)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received.append((time.monotonic(), data))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


def udp_move(a, ns, kerlon, work):
    """A UDP output port named by host whose name moves."""
    label = "udp-move"
    lookup = ns.setup(label, [LIVE], 0.0, "out.test")
    speed = 4.0
    procs, stop = [], threading.Event()
    logs = os.path.join(work, "logs")
    old = new = program = None
    try:
        start_broker(work, procs)
        old, new = UdpConsumer(NAMES["out.test"], OUTPUT_PORT), UdpConsumer(MOVED_OUT, OUTPUT_PORT)
        ubx, caster, _ = sp.start_demo(work, (a.move_at + a.move_bound + 15) * speed / 60 + 1, speed, procs)
        master, slave = pty.openpty()
        tty.setraw(slave)
        program = Program(kerlon, ["-u", "-d", os.ttyname(slave), "-S", "p"] + demo_program_args(
            "127.0.0.1:%d" % caster, "udp:out.test:%d" % OUTPUT_PORT, logs, "127.0.0.1"))
        count = [0, None]
        threading.Thread(target=sp.counting_bridge, args=(ubx, master, stop, count), daemon=True).start()
        sp.wait_for(lambda: program.p.poll() is not None, max(0.0, a.move_at - program.now()))
        moved = time.monotonic()
        ns.live.names = dict(NAMES, **{"out.test": MOVED_OUT})
        sp.wait_for(lambda: program.p.poll() is not None or new.received,
                    max(0.0, a.move_at + a.move_bound + 10 - program.now()))
        time.sleep(3)
        program.stop()
        old.stop()
        new.stop()
    finally:
        ns.live.names = NAMES
        end_all(stop, (old, new), program, procs)
    first_new = new.received[0][0] if new.received else None
    before = sum(1 for t, _ in old.received if t < moved)
    after_old = sum(1 for t, _ in old.received if t >= moved)
    starts = [program.at(t) for t in ns.live.lookups("out.test", program.t0)[0]]
    line = program.first(r"UdpStream::write: out\.test is now at")
    failed = [n for n, bad in (("sent before the move", before == 0),
                               ("not followed within %g s" % a.move_bound,
                                first_new is None or first_new - moved > a.move_bound),
                               ("exit", program.code != 0)) if bad]
    verdict(label, lookup, failed, "moved at %.1f s; %d datagrams to the old address before the move, %d after it; "
            "first datagram to the new one %s (%d in all); line %s; look-ups of out.test at %s s; %s"
            % (program.at(moved), before, after_old,
               "never" if first_new is None else "%.1f s after the move" % (first_new - moved), len(new.received),
               "never" if line is None else "at %.1f s" % line, ", ".join("%.1f" % t for t in starts) or "no",
               program.ended()))
    show(a, program)
    return not failed


def named_case(a, ns, kerlon, work, stream, variant):
    """Every device named by host behind the live name server answering after
    5.5 s (a) or 8 s (b): a NovAtel receiver over TCP, the caster, the broker
    and a UDP output port."""
    label = "named-" + variant
    lookup = ns.setup(label, [LIVE], NAMED_DELAYS[variant], "cas.test")
    procs, stop = [], threading.Event()
    logs = os.path.join(work, "logs")
    server = NovatelServer(NAMES["rcv.test"], RECEIVER_PORT, stream, a.receiver_speed)
    caster = out = watch = program = None
    try:
        start_broker(work, procs)
        caster = Consumer(NAMES["cas.test"], CASTER_PORT)
        out = UdpConsumer(NAMES["out.test"], OUTPUT_PORT)
        watch = ConnectionWatch({"caster": (NAMES["cas.test"], CASTER_PORT),
                                 "broker": (NAMES["broker.test"], BROKER_PORT)})
        server.listen()
        program = Program(kerlon, ["-d", "tcp:rcv.test:%d" % RECEIVER_PORT, "-N", "cas.test:%d" % CASTER_PORT, "-m",
                                   "DEMO", "-A", "user:pass", "-O", "udp:out.test:%d" % OUTPUT_PORT, "-F", "1",
                                   "-b", "broker.test", "-p", str(BROKER_PORT), "-S", "p", "-j", "ttyKERLONABSENT",
                                   "-k", logs])

        def reached():
            return (server.first_read() is not None and all(watch.first.values()) and out.received)
        sp.wait_for(lambda: program.p.poll() is not None or reached(), a.named_seconds)
        time.sleep(3)
        program.stop()
    finally:
        end_all(stop, (watch, caster, out), program, procs)
        if not server.closing.is_set():
            server.drop()
    first = {"receiver": server.first_read(), "caster": watch.first["caster"], "broker": watch.first["broker"],
             "output": out.received[0][0] if out.received else None}
    names = {"receiver": "rcv.test", "caster": "cas.test", "broker": "broker.test", "output": "out.test"}
    unreached = [d for d, t in first.items() if t is None]
    failed = [n for n, bad in (("not reached: " + ", ".join(unreached), bool(unreached)),
                               ("exit", program.code != 0)) if bad]
    verdict(label, lookup, failed, "; ".join(
        "%s %s %s (%s of %s)" % (d, "read from" if d == "receiver" else "sent to" if d == "output" else "connected",
                                 since_start(program, first[d]), plural(len(ns.live.lookups(names[d], program.t0)[0]),
                                                                        "look-up"), names[d])
        for d in first) + "; %d datagrams; %s" % (len(out.received), program.ended()))
    show(a, program)
    return not failed


class HostsOpens:
    """The opens of a file, from inotify (the namespace's /etc/hosts is its
    bind-mounted file: the same inode)."""

    def __init__(self, path):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), 0x20) < 0:  # IN_OPEN
            raise OSError(ctypes.get_errno(), "inotify on " + path)
        self.times = []

    def poll(self):
        """Notes the opens since the last call, with the time of the call."""
        now = time.monotonic()
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            i = 0
            while i + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, i)
                if mask & 0x20:
                    self.times.append(now)
                i += 16 + length

    def close(self):
        os.close(self.fd)


def big_hosts(a, ns, kerlon, work, stream):
    """A UDP output port named in the hosts file, the file of 2 lines and of
    --hosts-lines lines (an ad-blocking list, its name last): the file's opens
    and the datagrams sent in the minute after the first 10 s."""
    ok = True
    for lines in (0, a.hosts_lines):
        label = "big-hosts %d" % (lines + 1)
        run = os.path.join(work, str(lines))
        os.mkdir(run)
        with open(ns.hosts, "w") as f:
            f.writelines(ns.hosts_lines)
            f.writelines("0.0.0.0 ad%06d.blocked.test\n" % k for k in range(lines))
            f.write("%s out.test\n" % NAMES["out.test"])
        server = NovatelServer(NAMES["rcv.test"], RECEIVER_PORT, stream, 1.0)
        out = UdpConsumer(NAMES["out.test"], OUTPUT_PORT)
        opens = HostsOpens(ns.hosts)
        closed = sp.free_port()
        program = None
        try:
            server.listen()
            program = Program(kerlon, ["-d", "tcp:%s:%d" % (NAMES["rcv.test"], RECEIVER_PORT),
                                       "-O", "udp:out.test:%d" % OUTPUT_PORT, "-F", "1", "-N",
                                       "127.0.0.1:%d" % closed] + quiet_args(run, closed))
            while program.p.poll() is None and program.now() < 10 + a.big_seconds:
                opens.poll()
                time.sleep(0.2)
            opens.poll()
            program.stop()
        finally:
            opens.close()
            end_all(threading.Event(), (out,), program, [])
            if not server.closing.is_set():
                server.drop()
        window = [t for t in opens.times if 10 <= program.at(t) < 10 + a.big_seconds]
        sent = [t for t, _ in out.received if 10 <= program.at(t) < 10 + a.big_seconds]
        gaps = sorted(b - a_ for a_, b in zip(sent, sent[1:]))
        per_minute = 60.0 * len(window) / a.big_seconds
        failed = [n for n, bad in (("%.1f opens a minute" % per_minute, per_minute > 10),
                                   ("no datagram", not sent), ("exit", program.code != 0)) if bad]
        verdict(label, 0.0, failed, "%d opens of the hosts file in %g s from 10 s on (%.1f a minute; %d in all, the "
                "first at %s); %d datagrams in that time, gaps between them %.2f s median, %.2f s at the 90th "
                "percentile, %.2f s at most; %s" % (
                    len(window), a.big_seconds, per_minute, len(opens.times),
                    "%.2f s" % program.at(opens.times[0]) if opens.times else "never", len(sent),
                    gaps[len(gaps) // 2] if gaps else 0, gaps[int(len(gaps) * 0.9)] if gaps else 0,
                    gaps[-1] if gaps else 0, program.ended()))
        show(a, program)
        ok = ok and not failed
    ns.names_in_hosts(False)
    return ok


def start_demo_datagrams(work, minutes, speed, procs, stop, target):
    """The replay with its corrections sent as datagrams to target (each piece
    read from the replay, at most 4096 bytes, one datagram); returns (ubx port,
    done file, [datagrams sent])."""
    ubx, rtcm, done = sp.start_replay(work, minutes, speed, procs)
    source = socket.create_connection(("127.0.0.1", rtcm))
    source.settimeout(0.2)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = [0]

    def forward():
        while not stop.is_set():
            try:
                data = source.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            try:
                out.sendto(data, target)
                sent[0] += 1
            except OSError:
                pass
        source.close()
        out.close()
    threading.Thread(target=forward, daemon=True).start()
    return ubx, done, sent


def mbc_udp(a, ns, kerlon, work):
    """The MBC device over UDP, its corrections sent as datagrams."""
    ok = True
    for n, text in enumerate(("udp:127.0.0.1:%d" % MBC_PORT, "udp:")):
        label = "mbc-udp %s" % text
        run = os.path.join(work, str(n))
        os.mkdir(run)
        procs, stop = [], threading.Event()
        logs = os.path.join(run, "logs")
        program = None
        try:
            start_broker(run, procs)
            ubx, done, sent = start_demo_datagrams(run, a.minutes, a.speed, procs, stop, ("127.0.0.1", MBC_PORT))
            master, slave = pty.openpty()
            tty.setraw(slave)
            closed = sp.free_port()
            program = Program(kerlon, ["-u", "-d", os.ttyname(slave), "-S", "m", "-M", text] + demo_program_args(
                "127.0.0.1:%d" % closed, "udp:127.0.0.1:%d" % closed, logs, "127.0.0.1"))
            sp.wait_for(lambda: program.first("Coorndiate System") is not None or program.p.poll() is not None, 60)
            count = [0, None]
            threading.Thread(target=sp.counting_bridge, args=(ubx, master, stop, count), daemon=True).start()
            sp.wait_for(lambda: os.path.exists(done) or program.p.poll() is not None, a.minutes * 60 / a.speed + 60)
            time.sleep(2)
            code = program.stop()
        finally:
            end_all(stop, (), program, procs)
        epochs, corrected = corrected_epochs(logs)
        share = 100.0 * corrected / epochs if epochs else 0.0
        banner = program.matching(r"^MBC Device\s*:.*")
        failed = [n for n, bad in (("corrections", share < 30), ("exit", code != 0)) if bad]
        verdict(label, 0.0, failed, "%d datagrams sent; %d of %d position epochs PPP-RTK (%.0f %%); banner: %s; %s"
                % (sent[0], corrected, epochs, share, banner[0][1].strip() if banner else "none", program.ended()))
        show(a, program)
        ok = ok and not failed
    return ok


def short_name_case(a, ns, kerlon, work, label):
    """-N cas:2101 behind a silent name server and the live one."""
    name, address = SHORT_CASTER
    settings, bound = (("search a.lan b.lan c.lan\n", 35.0) if label == "search"
                       else ("options timeout:1 attempts:1\n", 4.0))
    ns.live.names = dict(NAMES, **{name: address})
    procs, stop = [], threading.Event()
    caster = watch = program = None
    try:
        ns.servers([SILENT[0], LIVE], 0.0, settings)
        took, queries = ns.measure(name)
        print("%s: resolv.conf: %s, then the live one; %s; a look-up of %s takes %.2f s here (getaddrinfo, "
              "%d queries at the live server)" % (label, SILENT[0], settings.strip(), name, took, queries), flush=True)
        caster = Consumer(address, 2101)
        watch = ConnectionWatch({"caster": (address, 2101)})
        # A broker that answers: the start-up's attempts at an absent one
        # would come before the caster's look-up.
        start_open_broker(work, procs)
        master, slave = pty.openpty()
        tty.setraw(slave)
        closed = sp.free_port()
        program = Program(kerlon, ["-u", "-d", os.ttyname(slave), "-N", "%s:2101" % name, "-O",
                                   "udp:127.0.0.1:%d" % closed] + quiet_args(work, closed)
                          + ["-p", str(BROKER_PORT)])
        sp.wait_for(lambda: program.p.poll() is not None or watch.first["caster"] is not None, bound + 10)
        time.sleep(1)
        program.stop()
        watch.stop()
        caster.stop()
        os.close(master)
        os.close(slave)
    finally:
        ns.live.names = NAMES
        ns.servers([LIVE], 0.0)
        end_all(stop, (watch, caster), program, procs)
    first = program.at(watch.first["caster"])
    starts = [program.at(t) for t in ns.live.lookups(name, program.t0)[0]]
    failed = [n for n, bad in (("not reached within %g s" % bound, first is None or first > bound),
                               ("exit", program.code != 0)) if bad]
    verdict(label, took, failed, "caster first connected %s after the start; look-ups of %s at the live server at "
            "%s s; %s" % ("never" if first is None else "%.1f s" % first, name,
                          ", ".join("%.1f" % t for t in starts) or "no", program.ended()))
    show(a, program)
    return not failed


def start_open_broker(work, procs):
    """A mosquitto broker on every address, port BROKER_PORT; its log's path."""
    log = os.path.join(work, "mosquitto.log")
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d\nallow_anonymous true\npersistence false\nlog_type all\n" % BROKER_PORT)
    out = open(log, "wb")
    procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=out, stderr=out))
    time.sleep(1)
    return log


def myhostname_case(a, ns, kerlon, work):
    """-b HOSTNAME, the host name in no hosts file, myhostname on the hosts: line."""
    label = "myhostname"
    host = socket.gethostname()
    ns.hosts_line("files myhostname dns")
    with open(ns.hosts, "w") as f:  # the machine's lines, without the host name
        f.writelines(l for l in ns.hosts_lines if host.lower() not in (w.lower() for w in l.split("#")[0].split()[1:]))
    with open(ns.hosts) as f:
        held = any(host.lower() in (w.lower() for w in l.split("#")[0].split()[1:]) for l in f)
    # glibc has the name only when the myhostname module is installed.
    glibc = eval(subprocess.run([sys.executable, "-c", RESOLVE_ADDRESS, host], stdout=subprocess.PIPE).stdout)[0]
    procs, stop = [], threading.Event()
    program = connected = None
    try:
        log = start_open_broker(work, procs)
        master, slave = pty.openpty()
        tty.setraw(slave)
        closed = sp.free_port()
        program = Program(kerlon, ["-u", "-d", os.ttyname(slave), "-N", "127.0.0.1:%d" % closed, "-O",
                                   "udp:127.0.0.1:%d" % closed] + quiet_args(work, closed)[:2]
                          + ["-b", host, "-p", str(BROKER_PORT), "-j", "ttyKERLONABSENT", "-k",
                             os.path.join(work, "logs")])
        def client():
            with open(log, errors="replace") as f:
                return "New client connected" in f.read()
        sp.wait_for(lambda: program.p.poll() is not None or client(), 20)
        connected = program.now() if client() else None
        time.sleep(1)
        program.stop()
        os.close(master)
        os.close(slave)
    finally:
        ns.hosts_line("files dns")
        ns.names_in_hosts(False)
        end_all(stop, (), program, procs)
    with open(log, errors="replace") as f:
        clients = [l.strip() for l in f if "New client connected" in l]
    reached = connected is not None and connected <= 10 and bool(clients)
    failed = [n for n, bad in (("the hosts file holds %s" % host, held),
                               ("connected" if glibc is None else "not connected within 10 s",
                                reached != (glibc is not None)),
                               ("exit", program.code != 0)) if bad]
    verdict(label, 0.0, failed, "-b %s: glibc %s; %s; broker: %s; %s" % (
        host, "finds it at %s" % glibc if glibc else "does not find it (no myhostname module here)",
        "never connected" if connected is None else "connected %.1f s after the start" % connected,
        clients[0] if clients else "no client", program.ended()))
    show(a, program)
    return not failed


# --- glibc's rules -----------------------------------------------------------

RULE_SERVERS = ("127.0.0.6", "127.0.0.7", "127.0.0.8")
LINK_LOCAL = "fe80::53%lo"
RCODES = {"nx": 3, "servfail": 2, "refused": 5, "notimp": 4, "nodata": 0}
D8 = " ".join("d%d.lan" % i for i in range(1, 9))
CLUSTER = "search ns.svc.cluster.local svc.cluster.local cluster.local corp.example\n"
NS6 = "nameserver 127.0.0.6\n"
# (label, one table a name server: name -> "nx", "servfail", "refused",
# "notimp", "nodata", "silent" or an address (with "@MS": answered MS ms after
# the query), "*" for the names not in it (default "nx"), "@at" the server's
# address (default RULE_SERVERS in turn), "@tcp" True for a server on TCP
# alone; resolv.conf's lines after the name servers (with "resolv" in the
# extras: the whole file); LOCALDOMAIN (None: unset); lines for /etc/hosts;
# the name looked up; extras: "resolv", "env" (more variables; "@" in a value
# is the run's folder), "aliases" (a HOSTALIASES file's text))
RULES = [
    # Late and slow name servers.
    ("a server answering after 5.5 s", [{"cas.test": "127.0.2.7@5500"}], "", None, "", "cas.test"),
    ("a server answering after 8 s", [{"cas.test": "127.0.2.7@8000"}], "", None, "", "cas.test"),
    ("timeout:2 attempts:3, a server answering after 3 s", [{"cas.test": "127.0.2.7@3000"}],
     "options timeout:2 attempts:3\n", None, "", "cas.test"),
    ("search a.lan b.lan, cas.b.lan answered after 6 s", [{"cas.b.lan": "127.0.2.7@6000"}], "search a.lan b.lan\n",
     None, "", "cas"),
    # Servers and settings glibc follows.
    ("a scoped link-local server", [{"@at": LINK_LOCAL, "cas.test": "127.0.2.7"}], "", None, "", "cas.test",
     {"resolv": "nameserver %s\n" % LINK_LOCAL}),
    ("a scoped link-local server before an IPv4 one",
     [{"@at": LINK_LOCAL, "cas.test": "127.0.2.7"}, {"cas.test": "127.0.2.8"}], "", None, "", "cas.test",
     {"resolv": "nameserver %s\nnameserver 127.0.0.6\n" % LINK_LOCAL}),
    ("use-vc, a server on TCP alone", [{"@tcp": True, "cas.test": "127.0.2.7"}], "options use-vc\n", None, "",
     "cas.test"),
    ("HOSTALIASES", [{"caster.lan": "127.0.2.7"}], "", None, "", "cas",
     {"env": {"HOSTALIASES": "@/aliases"}, "aliases": "cas caster.lan\n"}),
    ("search a.lan ; b.lan", [{"cas.b.lan": "127.0.2.7"}], "search a.lan ; b.lan\n", None, "", "cas"),
    ("nameserver 127.53.1", [{"@at": "127.53.0.1", "cas.test": "127.0.2.7"}, {"@at": "127.0.0.1",
                                                                              "cas.test": "127.0.2.8"}],
     "", None, "", "cas.test", {"resolv": "nameserver 127.53.1\n"}),
    ("indented search and nameserver lines", [{"cas": "127.0.2.7", "cas.x.lan": "127.0.2.8"}, {"*": "127.0.2.9"}],
     "", None, "", "cas", {"resolv": " nameserver 127.0.0.7\n" + NS6 + "  search x.lan\n"}),
    ("a name only on the ::1 line of /etc/hosts", [{}], "", None, "::1 v6only.test\n", "v6only.test"),
    # The last round's.
    ("7th of 8 search domains", [{"cas.d7.lan": "127.0.2.7"}], "search %s\n" % D8, None, "", "cas"),
    ("LOCALDOMAIN", [{"cas.y.lan": "127.0.2.7", "cas.a.lan": "127.0.2.8"}], "search a.lan\n", "x.lan y.lan", "",
     "cas"),
    ("LOCALDOMAIN empty", [{"cas.a.lan": "127.0.2.7"}], "search a.lan\n", "", "", "cas"),
    ("server failure from every server",
     [{"host.a.lan": "servfail", "host.b.lan": "127.0.2.7"}, {"host.a.lan": "servfail", "host.b.lan": "127.0.2.7"}],
     "search a.lan b.lan\n", None, "", "host"),
    ("refused by every server", [{"host.a.lan": "refused", "host.b.lan": "127.0.2.7"}], "search a.lan b.lan\n",
     None, "", "host"),
    ("refused by every server, the name as written known",
     [{"host.a.lan": "refused", "host.b.lan": "127.0.2.7", "host": "127.0.2.9"}], "search a.lan b.lan\n", None, "",
     "host"),
    ("not implemented by every server", [{"host.a.lan": "notimp", "host.b.lan": "127.0.2.7"}],
     "search a.lan b.lan\n", None, "", "host"),
    ("server failure from the first server", [{"*": "servfail"}, {"host.a.lan": "127.0.2.7"}],
     "search a.lan b.lan\n", None, "", "host"),
    ("last reply server failure, after a silent server",
     [{"host.a.lan": "silent", "host.b.lan": "127.0.2.7"}, {"host.a.lan": "servfail", "host.b.lan": "127.0.2.7"}],
     "search a.lan b.lan\noptions timeout:1 attempts:1\n", None, "", "host"),
    ("last reply refused, after server failure",
     [{"host.a.lan": "servfail", "host.b.lan": "127.0.2.7"}, {"host.a.lan": "refused", "host.b.lan": "127.0.2.7"}],
     "search a.lan b.lan\n", None, "", "host"),
    ("authoritative-only server for corp.lan", [{"ntrip.office.corp.lan": "127.0.2.7", "*": "refused"}],
     "search corp.lan\n", None, "", "ntrip.office"),
    ("the name as written first, silent", [{"ntrip.office": "silent", "ntrip.office.corp.lan": "127.0.2.7"}],
     "search corp.lan\noptions timeout:1 attempts:1\n", None, "", "ntrip.office"),
    ("cluster search list, one domain's forwarder silent",
     [{"caster.example.com.svc.cluster.local": "silent", "caster.example.com": "127.0.2.7"}],
     CLUSTER + "options ndots:5 timeout:1 attempts:1\n", None, "", "caster.example.com"),
    ("no record, then the next domain", [{"cas.a.lan": "nodata", "cas.b.lan": "127.0.2.7"}], "search a.lan b.lan\n",
     None, "", "cas"),
    ("a silent server, the defaults", [{"*": "silent"}], "", None, "", "cas.example"),
    ("a silent server, timeout:1 attempts:5", [{"*": "silent"}], "options timeout:1 attempts:5\n", None, "",
     "cas.example"),
    ("three silent servers, timeout:2 attempts:2", [{"*": "silent"}] * 3, "options timeout:2 attempts:2\n", None, "",
     "cas.example"),
    ("a silent first server, search a b c, timeout:2", [{"*": "silent"}, {"cas": "127.0.2.7"}],
     "search a.lan b.lan c.lan\noptions timeout:2 attempts:1\n", None, "", "cas"),
    ("rover1. in /etc/hosts", [{}], "", None, "127.0.3.3 rover1\n", "rover1."),
]
RESOLVE_ADDRESS = """import socket, sys, time
t = time.monotonic()
try:
    found = socket.getaddrinfo(sys.argv[1], None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
except OSError:
    found = None
print(repr((found, time.monotonic() - t)))
"""


class RuleNameServer:
    """Answers each A query by its table (RULES), after the delay its entry
    gives, other query types of a name with an address no record; over UDP and
    TCP, or TCP alone; on an IPv4 address or a scoped IPv6 one. Notes (time,
    address, name) of every A query."""

    def __init__(self, address, table, tcp_only=False):
        self.address = address
        self.table = table
        self.queries = []
        self.lock = threading.Lock()
        host, _, scope = address.partition("%")
        if scope:
            subprocess.run(["ip", "-6", "addr", "add", host + "/64", "dev", scope, "nodad"], check=False,
                           stderr=subprocess.DEVNULL)
            family, bound = socket.AF_INET6, (host, 53, 0, socket.if_nametoindex(scope))
        else:
            family, bound = socket.AF_INET, (host, 53)
        # Each socket is closed by its own thread (a socket closed under a
        # blocked receive would stay bound), at close().
        self.stopped = threading.Event()
        self.threads = []
        if not tcp_only:
            self.sock = socket.socket(family, socket.SOCK_DGRAM)
            self.sock.bind(bound)
            self.sock.settimeout(0.1)
            self.threads.append(threading.Thread(target=self.serve_udp, daemon=True))
        self.tcp = socket.socket(family, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(bound)
        self.tcp.listen(16)
        self.tcp.settimeout(0.1)
        self.threads.append(threading.Thread(target=self.serve_tcp, daemon=True))
        for t in self.threads:
            t.start()

    def answer(self, data):
        """(reply bytes or None, delay s) for one query."""
        query = parse_query(data)
        if query is None:
            return None, 0.0
        qid, flags, name, qtype, question = query
        with self.lock:
            if qtype == 1:
                self.queries.append((time.monotonic(), self.address, name))
            what = self.table.get(name, self.table.get("*", "nx"))
        what, _, delay = what.partition("@")
        if what == "silent":
            return None, 0.0
        if what in RCODES:
            return reply(qid, flags, question, RCODES[what]), float(delay or 0) / 1000
        return reply(qid, flags, question, 0, what if qtype == 1 else None), float(delay or 0) / 1000

    def later(self, delay, send):
        timer = threading.Timer(delay, send)
        timer.daemon = True
        timer.start()

    def serve_udp(self):
        while not self.stopped.is_set():
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            answer, delay = self.answer(data)
            if answer is not None:
                self.later(delay, lambda a=answer, p=peer: self.send_udp(a, p))
        self.sock.close()

    def send_udp(self, data, peer):
        try:
            self.sock.sendto(data, peer)
        except OSError:
            pass

    def serve_tcp(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(None)
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()
        self.tcp.close()

    def serve_connection(self, conn):
        pending = b""
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                conn.close()
                return
            pending += data
            while len(pending) >= 2 and len(pending) >= 2 + struct.unpack(">H", pending[:2])[0]:
                n = struct.unpack(">H", pending[:2])[0]
                answer, delay = self.answer(pending[2:2 + n])
                pending = pending[2 + n:]
                if answer is not None:
                    self.later(delay, lambda a=answer: self.send_tcp(conn, a))

    def send_tcp(self, conn, data):
        try:
            conn.sendall(struct.pack(">H", len(data)) + data)
        except OSError:
            pass

    def close(self):
        self.stopped.set()
        for t in self.threads:
            t.join()

    def asked(self, since):
        with self.lock:
            return [q for q in self.queries if q[0] >= since]


class LookUpWatch:
    """The program's look-up processes (kerlon-lookup NAME, its children), from
    /proc every 20 ms: for each name, (first seen, gone) of each process."""

    def __init__(self, program):
        self.pid = program.p.pid
        self.seen = {}  # pid -> [name, first seen, gone]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            now = time.monotonic()
            alive = lookup_children(self.pid)
            for pid, name in alive.items():
                if pid not in self.seen:
                    self.seen[pid] = [name, now, None]
            for pid, entry in self.seen.items():
                if entry[2] is None and pid not in alive:
                    entry[2] = now
            time.sleep(0.02)

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def of(self, name):
        """(first seen, gone or None) of each look-up process of name, in order."""
        return sorted((e[1], e[2]) for e in self.seen.values() if e[0] == name)


def process_state(pid):
    """(state letter, parent's pid) of process pid, None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        return fields[0], int(fields[1])
    except (OSError, ValueError, IndexError):
        return None


def lookup_children(pid):
    """{pid: name} of the look-up processes that process pid runs now."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        state = process_state(int(entry))
        if state is None or state[1] != pid or state[0] == "Z":
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if len(words) >= 2 and os.path.basename(words[0]) == b"kerlon-lookup":
            found[int(entry)] = words[1].decode(errors="replace")
    return found


def rule_env(extras, local, work):
    """The environment of a row's look-ups: the run's, with LOCALDOMAIN and the
    row's own variables."""
    env = {k: v for k, v in os.environ.items() if k not in ("RES_OPTIONS", "LOCALDOMAIN", "HOSTALIASES")}
    if local is not None:
        env["LOCALDOMAIN"] = local
    for k, v in extras.get("env", {}).items():
        env[k] = v.replace("@", work)
    return env


def rule_lookup(servers, name, env):
    """glibc's look-up of name: (address or None, s, [(address, name)] asked in
    order, s from its first question to its last)."""
    since = time.monotonic()
    out = subprocess.run([sys.executable, "-c", RESOLVE_ADDRESS, name], stdout=subprocess.PIPE, env=env).stdout
    found, took = eval(out)  # the tuple printed above
    time.sleep(0.3)
    asked = sorted(q for s in servers for q in s.asked(since))
    return found, took, [(a, n) for _, a, n in asked], asked[-1][0] - asked[0][0] if asked else 0.0


def rules_case(a, ns, kerlon, work):
    """Each row of RULES looked up by glibc and by the program."""
    procs, stop = [], threading.Event()
    ok = True
    try:
        start_open_broker(work, procs)
        for row in RULES:
            label, tables, settings, local, hosts, name = row[:6]
            extras = row[6] if len(row) > 6 else {}
            servers = []
            try:
                for k, table in enumerate(tables):
                    servers.append(RuleNameServer(table.get("@at", RULE_SERVERS[k]),
                                                  {n: v for n, v in table.items() if not n.startswith("@")},
                                                  table.get("@tcp", False)))
                if "resolv" in extras:
                    with open(ns.resolv, "w") as f:
                        f.write(extras["resolv"])
                else:
                    ns.servers([s.address for s in servers], 0.0, settings)
                with open(ns.hosts, "w") as f:
                    f.writelines(ns.hosts_lines + [hosts])
                with open(os.path.join(work, "aliases"), "w") as f:
                    f.write(extras.get("aliases", ""))
                env = rule_env(extras, local, work)
                glibc = rule_lookup(servers, name, env)
                addresses = sorted({v.partition("@")[0] for t in tables for n, v in t.items()
                                    if not n.startswith("@") and v.partition("@")[0] not in RCODES
                                    and v != "silent"} | {"127.0.0.1", "127.0.3.3"})
                ok = rule_row(a, kerlon, work, label, servers, name, env, addresses, glibc) and ok
            finally:
                for s in servers:
                    s.close()
    finally:
        ns.servers([LIVE], 0.0)
        ns.names_in_hosts(False)
        end_all(stop, (), None, procs)
    return ok


def rule_row(a, kerlon, work, label, servers, name, env, addresses, glibc):
    """The program's look-up of name in one row, against glibc's (rule_lookup):
    its first look-up process's time, and where the caster connects."""
    found, took, glibc_asked, glibc_span = glibc
    casters = [Consumer(address, 2101) for address in addresses]
    watch = ConnectionWatch({address: (address, 2101) for address in addresses})
    master, slave = pty.openpty()
    tty.setraw(slave)
    closed = sp.free_port()
    program = lookups = None
    try:
        program = Program(kerlon, ["-u", "-d", os.ttyname(slave), "-N", "%s:2101" % name, "-O",
                                   "udp:127.0.0.1:%d" % closed] + quiet_args(work, closed) + ["-p", str(BROKER_PORT)],
                          {k: v for k, v in env.items() if k in ("LOCALDOMAIN", "HOSTALIASES", "RES_OPTIONS")})
        lookups = LookUpWatch(program)
        window = took + 1.5
        sp.wait_for(lambda: program.p.poll() is not None or any(watch.first.values()), window + 20)
        sp.wait_for(lambda: program.p.poll() is not None or (lookups.of(name) and lookups.of(name)[0][1]), 5)
        time.sleep(max(0.0, window + 3 - program.now()) if found is None else 0.5)
        program.stop()
    finally:
        if lookups is not None:
            lookups.stop()
        watch.stop()
        for c in casters:
            c.stop()
        os.close(master)
        os.close(slave)
        if program is not None and program.p.poll() is None:
            program.stop()
    asked = sorted(q for s in servers for q in s.asked(program.t0))
    connected = sorted((t, address) for address, t in watch.first.items() if t is not None)
    first = lookups.of(name)[0] if lookups.of(name) else None
    lookup = first[1] - first[0] if first and first[1] is not None else None
    failed = []
    # A process not seen lived less than the watch's 20 ms.
    if first is not None and (lookup is None or lookup > window):
        failed.append("its look-up took %s" % ("longer than the run" if lookup is None else "%.2f s" % lookup))
    if found is not None and (not connected or connected[0][1] != found):
        failed.append("not connected at %s" % found)
    if found is None:
        # The same questions in the same order, those the first process asked
        # before the next began (the caster's next attempt, beside it; seen
        # in /proc up to a poll late).
        processes = lookups.of(name)
        before = [(ad, n) for t, ad, n in asked if len(processes) < 2 or t < processes[1][0] - 0.2]
        same = before[:len(glibc_asked)]
        if not same or same != glibc_asked[:len(same)]:
            failed.append("asked %s, glibc %s" % (same, glibc_asked))
        if connected:
            failed.append("connected at %s, which glibc does not find" % connected[0][1])
    verdict("rules: %s" % label, took, failed, "%s: glibc %s in %.2f s (%d quer%s); the program %s, its look-up "
            "%s (%d process%s)%s; %s" % (
                name, found or "not found", took, len(glibc_asked), "y" if len(glibc_asked) == 1 else "ies",
                "connected at %s %.2f s after its start" % (connected[0][1], program.at(connected[0][0]))
                if connected else "connected nowhere",
                "under 0.02 s" if first is None else "%.2f s" % lookup if lookup is not None else "unended",
                len(lookups.of(name)), "" if len(lookups.of(name)) == 1 else "es",
                "" if found is not None else ", the first %d of glibc's %d questions asked alike" % (
                    len(same), len(glibc_asked)),
                program.ended()))
    show(a, program)
    return not failed


# --- Main --------------------------------------------------------------------

def in_own_namespace(marker, body, a):
    """body(a) in a network and mount namespace of the calling script's own:
    the script runs itself again under `unshare -n -m` (as root), with marker
    set in its environment."""
    if os.environ.get(marker):
        return body(a)
    os.environ[marker] = "1"
    os.execvp("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(sys.argv[0])] + sys.argv[1:])


def build_all(build):
    """kerlon and kerlon_scenario_streams built in build (build.sh): 0, or the
    build step's exit status (2: refused, having said why)."""
    built = subprocess.run(["bash", "-c", 'root="$1"; . "$1/scripts/accuracy/build.sh" && '
                            'build_targets "$2" kerlon kerlon_scenario_streams', "build", ROOT, build])
    return built.returncode


def inside(a):
    kerlon = os.path.join(a.build, "src/app/kerlon")
    streams = os.path.join(a.build, "tests/support/tools/kerlon_scenario_streams")
    work = tempfile.mkdtemp(prefix="kerlon_late_names_")
    results = []
    try:
        ns = Namespace(work)
        cases = [c for c in CASES if a.case in (None, c) or (a.case == "demo" and c.startswith("demo-"))]
        stream = None
        if any(c.startswith(("receiver", "named", "big")) for c in cases):
            made = subprocess.run([streams, os.path.join(ROOT, "data/demo/static_10min.scn"), work, "--novatel"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if made.returncode != 0:
                print("late_names: kerlon_scenario_streams failed:\n" + made.stdout.decode(errors="replace"),
                      file=sys.stderr)
                return 2
            stream = os.path.join(work, "novatel.bin")
        for case in cases:
            run = os.path.join(work, case)
            os.mkdir(run)
            if case.startswith("demo-"):
                ok = demo_case(a, ns, kerlon, run, case[-1])
            elif case.startswith("receiver"):
                ok = receiver_case(a, ns, kerlon, run, stream, case == "receiver-return")
            elif case.startswith("named-"):
                ok = named_case(a, ns, kerlon, run, stream, case[-1])
            elif case == "big-hosts":
                ok = big_hosts(a, ns, kerlon, run, stream)
            elif case == "truncated":
                ok = truncated_case(a, ns, kerlon, run)
            elif case == "udp-move":
                ok = udp_move(a, ns, kerlon, run)
            elif case == "mbc-udp":
                ok = mbc_udp(a, ns, kerlon, run)
            elif case in ("search", "timeout"):
                ok = short_name_case(a, ns, kerlon, run, case)
            elif case == "myhostname":
                ok = myhostname_case(a, ns, kerlon, run)
            elif case == "rules":
                ok = rules_case(a, ns, kerlon, run)
            else:
                ok = no_such_caster(a, ns, kerlon, run)
            results.append((case, ok))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("late_names: %d of %d cases met their criteria%s" % (
        sum(ok for _, ok in results), len(results),
        "; failed: " + ", ".join(c for c, ok in results if not ok) if not all(ok for _, ok in results) else ""))
    return 0 if all(ok for _, ok in results) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--case", choices=CASES + ["demo"], help="one case (demo: demo-a to demo-d); default all")
    ap.add_argument("--minutes", type=float, default=3, help="demo: simulated minutes (default 3)")
    ap.add_argument("--speed", type=float, default=5, help="demo: speed-up of the replay (default 5)")
    ap.add_argument("--receiver-speed", type=float, default=1, help="NovAtel receiver's speed-up (default 1)")
    ap.add_argument("--caster-seconds", type=float, default=70, help="no-such-caster: s of run (default 70)")
    ap.add_argument("--hosts-at", type=float, default=30, help="truncated: s until the names are in /etc/hosts")
    ap.add_argument("--truncated-seconds", type=float, default=110, help="truncated: s of run (default 110)")
    ap.add_argument("--move-at", type=float, default=40, help="udp-move: s until the name moves (default 40)")
    ap.add_argument("--move-bound", type=float, default=75, help="udp-move: s the move must be followed in")
    ap.add_argument("--named-seconds", type=float, default=90, help="named: s to reach every device in (default 90)")
    ap.add_argument("--hosts-lines", type=int, default=150000, help="big-hosts: lines of the long hosts file")
    ap.add_argument("--big-seconds", type=float, default=60, help="big-hosts: s counted, from 10 s on (default 60)")
    ap.add_argument("--console", action="store_true", help="print the program's console after each case")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if os.environ.get(INSIDE):
        return inside(a)
    if os.geteuid() != 0:
        print("late_names: needs root: the run makes a network and mount namespace of its own (unshare -n -m) "
              "and serves names on UDP port 53 there", file=sys.stderr)
        return 2
    missing = [t for t in ("unshare", "ip", "mount", "str2str", "mosquitto", "mosquitto_sub")
               if shutil.which(t) is None]
    if missing:
        print("late_names: missing %s (scripts/deps installs them)" % ", ".join(missing), file=sys.stderr)
        return 2
    built = build_all(a.build)
    if built != 0:
        if built != 2:
            print("late_names: the program could not be built in %s" % a.build, file=sys.stderr)
        return 2
    os.environ[INSIDE] = "1"
    os.execvp("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__)] + sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
