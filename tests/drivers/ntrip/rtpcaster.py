#!/usr/bin/env python3
"""Scripted loopback NTRIP caster for the RTSP/RTP and the UDP transports.

Usage: rtpcaster.py rtsp|udp SCRIPT

SCRIPT is a JSON file: {"steps": [...]}. The caster binds 127.0.0.1 on free
ports and prints its port (TCP control port for rtsp, UDP port for udp) on
the first line. It then runs the steps in order and finally prints one line
per recorded item and "END":
  REQ <hex>    an RTSP request received on the control connection
  DGRAM <hex>  a datagram received from the client
  ERR <text>   a step that could not be completed (the remaining steps are skipped)

Steps:
  {"expect": "SETUP"|"PLAY"|..., "answer": TEXT}  rtsp: read the next request
      (up to its blank line) and answer TEXT when given. TEXT may hold
      {server_port} (the caster's RTP port) and {client_port} (from SETUP).
  {"expect": 96|97|98}                           udp: wait for the client's next
      datagram of that payload type (others are recorded and skipped).
  {"send": {"seq", "ts", "ssrc", "pt", "payload" (hex) or "text"},
   "from": "other"}                              send a datagram to the client,
      from the caster's data port or, with "from": "other", from another port.
      "ssrc": "req" is the session of the client's request datagram (udp).
  {"raw": HEX}                                   send bytes as one datagram.
  {"sleep": MS}
  {"close": true}                                rtsp: close the control connection.
After the steps the rtsp caster waits for the client to close the control
connection; datagrams the client sent to the data port are recorded.
"""
import json
import select
import socket
import struct
import sys
import time

# How long a step waits for the client: generous, for a machine busy with other work.
TIMEOUT = 30.0


def datagram(spec, request_ssrc):
    ssrc = request_ssrc if spec.get('ssrc') == 'req' else spec['ssrc']
    body = bytes.fromhex(spec['payload']) if 'payload' in spec else spec.get('text', '').encode('latin-1')
    return struct.pack('>BBHII', 0x80, spec.get('pt', 96), spec['seq'] & 0xffff, spec['ts'] & 0xffffffff,
                       ssrc & 0xffffffff) + body


class Rtsp:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(1)
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.data.bind(('127.0.0.1', 0))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(('127.0.0.1', 0))
        self.conn = None
        self.pending = b''
        self.client_port = 0
        self.records = []

    def port(self):
        return self.listener.getsockname()[1]

    def drain(self):
        while select.select([self.data], [], [], 0)[0]:
            self.records.append('DGRAM ' + self.data.recv(4096).hex())

    def request(self):
        deadline = time.time() + TIMEOUT
        while b'\r\n\r\n' not in self.pending:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.conn], [], [], left)[0]:
                return None
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        end = self.pending.index(b'\r\n\r\n') + 4
        text, self.pending = self.pending[:end], self.pending[end:]
        return text

    def expect(self, step):
        if self.conn is None:
            self.listener.settimeout(TIMEOUT)
            self.conn, _ = self.listener.accept()
            self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        text = self.request()
        if text is None:
            raise RuntimeError('no ' + step['expect'])
        self.records.append('REQ ' + text.hex())
        if not text.startswith(step['expect'].encode() + b' '):
            raise RuntimeError('expected ' + step['expect'])
        marker = b'client_port='
        if marker in text:
            digits = text[text.index(marker) + len(marker):].split(b'\r')[0]
            self.client_port = int(digits)
        if 'answer' in step:
            answer = step['answer'].replace('{server_port}', str(self.data.getsockname()[1]))
            answer = answer.replace('{client_port}', str(self.client_port))
            self.conn.sendall(answer.encode('latin-1'))

    def send(self, payload, other):
        (self.other if other else self.data).sendto(payload, ('127.0.0.1', self.client_port))

    def close(self):
        self.conn.close()
        self.conn = None

    def finish(self):
        if self.conn is not None:
            self.conn.settimeout(TIMEOUT)
            try:
                while self.conn.recv(4096):
                    pass
            except OSError:
                pass
        self.drain()


class Udp:
    def __init__(self):
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.data.bind(('127.0.0.1', 0))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(('127.0.0.1', 0))
        self.client = None
        self.request_ssrc = 0
        self.records = []

    def port(self):
        return self.data.getsockname()[1]

    def expect(self, step):
        deadline = time.time() + TIMEOUT
        while True:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.data], [], [], left)[0]:
                raise RuntimeError('no datagram of type %d' % step['expect'])
            payload, sender = self.data.recvfrom(4096)
            self.records.append('DGRAM ' + payload.hex())
            if self.client is None:
                self.client = sender
                if len(payload) >= 12:
                    self.request_ssrc = struct.unpack('>I', payload[8:12])[0]
            if len(payload) >= 2 and payload[1] == step['expect']:
                return

    def send(self, payload, other):
        (self.other if other else self.data).sendto(payload, self.client)

    def finish(self):
        pass


def main():
    caster = Rtsp() if sys.argv[1] == 'rtsp' else Udp()
    steps = json.load(open(sys.argv[2]))['steps']
    print(caster.port(), flush=True)
    try:
        for step in steps:
            if 'expect' in step:
                caster.expect(step)
            elif 'send' in step:
                caster.send(datagram(step['send'], getattr(caster, 'request_ssrc', 0)), step.get('from') == 'other')
            elif 'raw' in step:
                caster.send(bytes.fromhex(step['raw']), False)
            elif 'close' in step:
                caster.close()
            elif 'sleep' in step:
                time.sleep(step['sleep'] / 1000.0)
        caster.finish()
    except (RuntimeError, OSError) as e:
        caster.records.append('ERR ' + str(e))
    for line in caster.records:
        print(line)
    print('END', flush=True)


if __name__ == '__main__':
    main()
