#!/usr/bin/env python3
"""Replays a recorded u-blox stream and the matching TARVO correction stream in
(scaled) real time on loopback, standing in for a receiver and a correction
service.

  - The u-blox stream (RXM-RAWX, RXM-SFRBX, ...) is served to one TCP client on
    --ubx-port (of --ubx-host, default 127.0.0.1): each RXM-RAWX epoch goes out at its receiver time,
    together with the frames before it. What the client sends (receiver
    configuration) is read and discarded.
  - The RTCM 3 correction stream (messages 4055/4060) is served on --rtcm-port
    to one TCP client (e.g. RTKLIB's str2str acting as NTRIP caster); each
    correction epoch goes out at its epoch time, before the observation epoch of
    the same time (or --rtcm-delay seconds of receiver time later, as from a
    correction service whose epochs arrive late). With --receiver-lag each
    RXM-RAWX epoch goes out that many seconds of receiver time after its time
    instead (a receiver that runs behind its corrections; a new connection of
    the program is taken in place of the one before, as with --silence).

Both streams run on one clock: GPS second of week divided by --speed. The clock
starts --settle seconds after both clients connected. When everything is sent,
"done" and the last receiver time are written to --done, and the program keeps
the connections open until the receiver client closes its side (or --linger
seconds pass).
"""

import argparse
import socket
import struct
import sys
import threading
import time

UBX_SYNC = b"\xb5\x62"
RXM_RAWX = (0x02, 0x15)
WEEK_SECONDS = 604800.0


def ubx_epochs(data):
    """[(time, bytes)]: every RXM-RAWX with the frames before it; time is the
    GPS time in seconds (week * 604800 + receiver time of week). Bytes between
    frames that are not UBX (or a frame whose checksum fails, or a truncated
    frame) are sent along unchanged with the next epoch, or with the last one
    at the end; an RXM-RAWX whose time of week lies outside the week is such
    an ordinary frame."""
    epochs = []
    chunk_start = 0
    i = 0
    n = len(data)
    while i + 8 <= n:
        if data[i:i + 2] != UBX_SYNC:
            i += 1
            continue
        cls, mid, length = data[i + 2], data[i + 3], struct.unpack_from("<H", data, i + 4)[0]
        end = i + 6 + length + 2
        if end > n:  # a truncated frame, or a sync pattern in other bytes
            i += 1
            continue
        ck_a = ck_b = 0
        for b in data[i + 2:i + 6 + length]:
            ck_a = (ck_a + b) & 0xFF
            ck_b = (ck_b + ck_a) & 0xFF
        if (ck_a, ck_b) != (data[end - 2], data[end - 1]):
            i += 1
            continue
        if (cls, mid) == RXM_RAWX and length >= 16:
            tow = struct.unpack_from("<d", data, i + 6)[0]
            week = struct.unpack_from("<H", data, i + 6 + 8)[0]
            if 0.0 <= tow <= WEEK_SECONDS:  # false for NaN
                epochs.append((week * WEEK_SECONDS + tow, data[chunk_start:end]))
                chunk_start = end
        i = end
    if chunk_start < n and epochs:
        t, b = epochs[-1]
        epochs[-1] = (t, b + data[chunk_start:])
    return epochs


def bits(buf, pos, count):
    """count bits of buf from bit pos, most significant first."""
    value = 0
    for k in range(pos, pos + count):
        value = (value << 1) | ((buf[k >> 3] >> (7 - (k & 7))) & 1)
    return value


def crc24q_table():
    """The byte table of the RTCM 3 CRC-24Q (polynomial 0x1864CFB)."""
    table = []
    for b in range(256):
        crc = b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
        table.append(crc & 0xFFFFFF)
    return table


CRC24Q = crc24q_table()


def crc24q(buf):
    crc = 0
    for b in buf:
        crc = ((crc << 8) & 0xFFFFFF) ^ CRC24Q[(crc >> 16) ^ b]
    return crc


def rtcm_epochs(data):
    """[(second of week, bytes)]: the RTCM 3 frames grouped by the epoch time of
    their TARVO header (message number 12 bits, service id 4 bits in 4055,
    sub-type 4 bits, epoch 20 bits). Other frames go with the current group;
    bytes outside frames whose CRC holds (a truncated or damaged frame) are
    left out."""
    groups = []
    i = 0
    n = len(data)
    while i + 6 <= n:
        if data[i] != 0xD3:
            i += 1
            continue
        length = ((data[i + 1] & 0x03) << 8) | data[i + 2]
        end = i + 3 + length + 3
        if end > n or crc24q(data[i:end - 3]) != int.from_bytes(data[end - 3:end], "big"):
            i += 1
            continue
        frame = data[i:end]
        body = data[i + 3:i + 3 + length]
        epoch = None
        if length >= 6:
            number = bits(body, 0, 12)
            if number in (4055, 4060):
                pos = 12 + (4 if number == 4055 else 0) + 4
                epoch = bits(body, pos, 20)
        if epoch is not None and (not groups or groups[-1][0] != epoch):
            groups.append((epoch, bytearray(frame)))
        elif groups:
            groups[-1][1].extend(frame)
        i = end
    return [(float(t), bytes(b)) for t, b in groups]


def redated(data, by):
    """The frames of one correction epoch with every TARVO header's epoch moved
    by `by` s (within the week) and the CRC made again."""
    out = bytearray()
    i = 0
    while i < len(data):
        length = ((data[i + 1] & 0x03) << 8) | data[i + 2]
        end = i + 3 + length + 3
        frame = bytearray(data[i:end - 3])
        body_bits = 3 * 8
        number = bits(frame, body_bits, 12)
        if number in (4055, 4060):
            pos = body_bits + 12 + (4 if number == 4055 else 0) + 4
            epoch = (bits(frame, pos, 20) + by) % int(WEEK_SECONDS)
            for k in range(20):
                bit = (epoch >> (19 - k)) & 1
                byte, sh = (pos + k) >> 3, 7 - ((pos + k) & 7)
                frame[byte] = (frame[byte] & ~(1 << sh)) | (bit << sh)
        out += frame + crc24q(bytes(frame)).to_bytes(3, "big")
        i = end
    return bytes(out)


def rawx_redated(data, by):
    """The bytes of one receiver epoch with the time of its RXM-RAWX (the last
    one in them) moved by `by` s, across the week end into the next or the
    previous week, and its checksum made again."""
    out = bytearray(data)
    i = len(out) - 8
    while i >= 0:
        if out[i:i + 2] == UBX_SYNC and (out[i + 2], out[i + 3]) == RXM_RAWX:
            length = struct.unpack_from("<H", out, i + 4)[0]
            if i + 8 + length <= len(out):
                break
        i -= 1
    if i < 0:
        return data
    tow = struct.unpack_from("<d", out, i + 6)[0] + by
    week = struct.unpack_from("<H", out, i + 6 + 8)[0]
    while tow >= WEEK_SECONDS:
        tow -= WEEK_SECONDS
        week += 1
    while tow < 0:
        tow += WEEK_SECONDS
        week -= 1
    struct.pack_into("<d", out, i + 6, tow)
    struct.pack_into("<H", out, i + 6 + 8, week)
    ck_a = ck_b = 0
    for b in out[i + 2:i + 6 + length]:
        ck_a = (ck_a + b) & 0xFF
        ck_b = (ck_b + ck_a) & 0xFF
    out[i + 6 + length] = ck_a
    out[i + 7 + length] = ck_b
    return bytes(out)


class Client:
    """One accepted TCP client; what it sends is discarded."""

    def __init__(self, name, port, host="127.0.0.1"):
        self.name = name
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1)
        self.conn = None
        self.closed = threading.Event()

    def accept(self, timeout):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=self._drain, daemon=True).start()

    def keep_accepting(self):
        """Takes each new connection in place of the one before (a program that
        opens the receiver again while it is silent)."""
        def run():
            self.listener.settimeout(None)
            while True:
                try:
                    conn, _ = self.listener.accept()
                except OSError:
                    return
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                old, self.conn = self.conn, conn
                try:
                    old.close()
                except OSError:
                    pass
                threading.Thread(target=self._drain, daemon=True).start()
        threading.Thread(target=run, daemon=True).start()

    def _drain(self):
        try:
            while self.conn.recv(4096):
                pass
        except OSError:
            pass
        self.closed.set()

    def send(self, data):
        try:
            self.conn.sendall(data)
            return True
        except OSError:
            return False

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ubx", required=True, help="u-blox stream file")
    ap.add_argument("--rtcm", required=True, help="RTCM 3 correction stream file")
    ap.add_argument("--ubx-port", type=int, default=4001)
    ap.add_argument("--ubx-host", default="127.0.0.1", help="loopback address of --ubx-port (default 127.0.0.1)")
    ap.add_argument("--rtcm-port", type=int, required=True)
    ap.add_argument("--speed", type=float, default=5.0, help="speed-up of the clock (default 5)")
    ap.add_argument("--minutes", type=float, default=0, help="replay only the first N minutes (0: all)")
    ap.add_argument("--rtcm-delay", type=float, default=0.0,
                    help="s of receiver time each correction epoch goes out after its epoch (default 0)")
    ap.add_argument("--receiver-lag", type=float, default=0.0,
                    help="s of receiver time each receiver epoch goes out after its time (default 0)")
    ap.add_argument("--settle", type=float, default=3.0, help="s between the connections and the first epoch")
    ap.add_argument("--accept-timeout", type=float, default=120.0)
    ap.add_argument("--linger", type=float, default=600.0, help="s to wait for the receiver client to close")
    ap.add_argument("--done", help="file that receives 'done <last receiver time>' when all is sent")
    ap.add_argument("--ready", help="file written once both listening sockets are bound")
    ap.add_argument("--silence", type=float, nargs=2, action="append", metavar=("FROM", "TO"),
                    help="the receiver sends nothing from FROM to TO s of receiver time after its first epoch "
                         "(the corrections go on; a new connection of the program is taken in its place; "
                         "repeatable)")
    ap.add_argument("--redate", nargs=2, type=float, metavar=("AT", "BY"),
                    help="the correction epoch AT s after the first receiver epoch carries a time BY s off (sent at its own)")
    ap.add_argument("--redate-count", type=int, default=1, metavar="N",
                    help="with --redate: every correction epoch of the N s from AT is re-dated (default 1)")
    ap.add_argument("--redate-first", type=float, metavar="BY",
                    help="the first correction epoch of the stream carries a time BY s off (sent at its own)")
    ap.add_argument("--pause", nargs=2, type=float, metavar=("FROM", "TO"),
                    help="no correction epoch from FROM to TO s after the first receiver epoch")
    ap.add_argument("--rx-redate", nargs=2, type=float, action="append", metavar=("AT", "BY"),
                    help="the receiver epoch AT s after the first carries a time BY s off in its RXM-RAWX "
                         "(sent at its own time; repeatable)")
    ap.add_argument("--rx-swap", type=float, action="append", metavar="AT",
                    help="the receiver epochs AT and AT + 1 s after the first go out in each other's place "
                         "(repeatable)")
    a = ap.parse_args()
    if a.speed <= 0:
        ap.error("--speed must be positive")
    if not a.rtcm_delay >= 0:
        ap.error("--rtcm-delay must not be negative")
    if not a.receiver_lag >= 0:
        ap.error("--receiver-lag must not be negative")

    try:
        with open(a.ubx, "rb") as f:
            obs = ubx_epochs(f.read())
        with open(a.rtcm, "rb") as f:
            corr = rtcm_epochs(f.read())
    except OSError as e:
        sys.exit("replay: %s" % e)
    if not obs:
        sys.exit("replay: no RXM-RAWX epoch in " + a.ubx)
    t0 = obs[0][0]
    week0 = int(t0 // WEEK_SECONDS) * WEEK_SECONDS
    last = t0 + a.minutes * 60.0 if a.minutes > 0 else float("inf")
    # Correction epochs are seconds of the receiver's week (a week roll-over
    # within the correction stream moves to the next week).
    timeline = []
    week = week0
    prev = None
    for t, b in corr:
        if prev is not None and t < prev - WEEK_SECONDS / 2:
            week += WEEK_SECONDS
        prev = t
        timeline.append((week + t + a.rtcm_delay, 0, b, t))
    timeline = [e for e in timeline if e[0] <= last]
    if a.pause:
        timeline = [e for e in timeline if not (t0 + a.pause[0] <= e[3] + week0 < t0 + a.pause[1])]
    for i, e in enumerate(timeline):
        at = e[3] + week0 - t0
        by = None
        if a.redate and a.redate[0] <= at < a.redate[0] + a.redate_count:
            by = int(a.redate[1])
        if a.redate_first is not None and i == 0:
            by = int(a.redate_first)
        if by is not None:
            timeline[i] = (e[0], e[1], redated(e[2], by), e[3])
            print("replay: epoch %d re-dated by %d s" % (e[3], by), flush=True)
    for silence in a.silence or []:
        obs = [(t, b) for t, b in obs if not (t0 + silence[0] <= t < t0 + silence[1])]
    for at, by in a.rx_redate or []:
        for i, (t, b) in enumerate(obs):
            if abs(t - t0 - at) < 0.5:
                obs[i] = (t, rawx_redated(b, by))
                print("replay: receiver epoch %.0f re-dated by %d s" % (t - week0, by), flush=True)
    for at in a.rx_swap or []:
        k = [i for i, (t, _) in enumerate(obs) if abs(t - t0 - at) < 0.5]
        if k and k[0] + 1 < len(obs):
            i = k[0]
            (ta, ba), (tb, bb) = obs[i], obs[i + 1]
            obs[i], obs[i + 1] = (ta, bb), (tb, ba)
            print("replay: receiver epochs %.0f and %.0f swapped" % (ta - week0, tb - week0), flush=True)
    # (time sent, kind, bytes, time): a late receiver's epochs go out after their time.
    timeline += [(t + a.receiver_lag, 1, b, t) for t, b in obs if t <= last]
    timeline.sort(key=lambda e: (e[0], e[1]))
    sent_obs = [e for e in timeline if e[1] == 1]

    try:
        ubx = Client("receiver", a.ubx_port, a.ubx_host)
        rtcm = Client("corrections", a.rtcm_port)
    except OSError as e:
        sys.exit("replay: cannot listen on %s:%d and 127.0.0.1:%d: %s" % (a.ubx_host, a.ubx_port, a.rtcm_port, e))
    if a.ready:
        with open(a.ready, "w") as f:
            f.write("ready\n")
    try:
        rtcm.accept(a.accept_timeout)
        ubx.accept(a.accept_timeout)
    except socket.timeout:
        sys.exit("replay: no client connected within %.0f s" % a.accept_timeout)
    print("replay: %d receiver epochs, %d correction epochs, %.0f s at %gx"
          % (len(sent_obs), sum(1 for e in timeline if e[1] == 0),
             sent_obs[-1][3] - t0 if sent_obs else 0, a.speed), flush=True)
    # A receiver that is silent (or late) for long is opened again by the program.
    if a.silence or a.receiver_lag > 0:
        ubx.keep_accepting()
    time.sleep(a.settle)

    start = time.monotonic()
    next_note = t0 + 60.0
    for t, kind, data, _ in timeline:
        due = start + (t - t0) / a.speed
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        target = ubx if kind == 1 else rtcm
        if not target.send(data):
            print("replay: the %s client went away" % target.name, flush=True)
            if kind == 1 and not (a.silence or a.receiver_lag > 0):
                break
        if kind == 1 and t - a.receiver_lag >= next_note:
            print("replay: %.0f simulated minutes sent" % ((t - a.receiver_lag - t0) / 60.0), flush=True)
            next_note += 60.0
    last_time = sent_obs[-1][3] - week0 if sent_obs else 0
    if a.done:
        with open(a.done, "w") as f:
            f.write("done %.3f\n" % last_time)
    print("replay: all sent", flush=True)
    ubx.closed.wait(a.linger)
    ubx.close()
    rtcm.close()


if __name__ == "__main__":
    main()
