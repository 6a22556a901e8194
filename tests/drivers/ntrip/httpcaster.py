#!/usr/bin/env python3
"""Scripted loopback HTTP caster: replays one answer file to one client.

Usage: httpcaster.py FILE [CUTS] [PAUSE_MS]
CUTS is a comma-separated list of offsets where a new block begins; a range
A-B makes every byte from A to B a block of its own. The caster binds
127.0.0.1 on a free port, prints the port, serves one connection (the request
is read up to its blank line), sends the blocks with PAUSE_MS between them
and closes the connection.
"""
import socket
import sys
import time


def cuts_of(text, size):
    cuts = set()
    for part in filter(None, text.split(',')):
        if '-' in part:
            a, b = (int(x) for x in part.split('-'))
            cuts.update(range(a, b + 1))
        else:
            cuts.add(int(part))
    return sorted(c for c in cuts if 0 < c < size)


def main():
    data = open(sys.argv[1], 'rb').read()
    cuts = cuts_of(sys.argv[2] if len(sys.argv) > 2 else '', len(data))
    pause = (int(sys.argv[3]) if len(sys.argv) > 3 else 5) / 1000.0
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(('127.0.0.1', 0))
    server.listen(1)
    server.settimeout(30)
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.settimeout(10)
    request = b''
    while b'\r\n\r\n' not in request:
        chunk = conn.recv(4096)
        if not chunk:
            break
        request += chunk
    bounds = [0] + cuts + [len(data)]
    for i in range(len(bounds) - 1):
        if i:
            time.sleep(pause)
        conn.sendall(data[bounds[i]:bounds[i + 1]])
    conn.close()
    server.close()


if __name__ == '__main__':
    main()
