#!/usr/bin/env python3
"""A loopback name server that knows no name: every question (over UDP and
TCP, port 53 of the address given) is answered "no such name" and logged to
LOG as one line, "NAME TYPE" (the name in lower case, without its final dot;
the type's number). Pointing a resolv.conf at it shows which names a program
looks up, and keeps it from reaching any of them. Prints "ready" once it
listens on both.

    name_logger.py --address 127.A.B.C --log LOG
"""
import argparse
import os
import socket
import struct
import sys
import threading


def question(message):
    """The first question's name and type, and where the question ends."""
    at, labels = 12, []
    while at < len(message):
        n = message[at]
        if n == 0 or n >= 0xC0:
            at += 1 if n == 0 else 2
            break
        labels.append(message[at + 1:at + 1 + n].decode("ascii", "replace").lower())
        at += 1 + n
    kind = struct.unpack("!H", message[at:at + 2])[0] if at + 4 <= len(message) else 0
    return ".".join(labels), kind, at + 4


class Logger:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.path = path

    def answer(self, message):
        if len(message) < 12:
            return None
        name, kind, end = question(message)
        with self.lock, open(self.path, "a") as f:
            f.write("%s %d\n" % (name, kind))
        ident, flags = struct.unpack("!HH", message[:4])
        # A response to the same question, recursion available, NXDOMAIN.
        header = struct.pack("!HHHHHH", ident, 0x8000 | (flags & 0x7900) | 0x0080 | 3, 1, 0, 0, 0)
        return header + message[12:end]


def serve_udp(sock, logger):
    while True:
        data, peer = sock.recvfrom(4096)
        reply = logger.answer(data)
        if reply:
            sock.sendto(reply, peer)


def serve_tcp_client(conn, logger):
    with conn:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            size = struct.unpack("!H", head)[0]
            data = b""
            while len(data) < size:
                chunk = conn.recv(size - len(data))
                if not chunk:
                    return
                data += chunk
            reply = logger.answer(data)
            if reply:
                conn.sendall(struct.pack("!H", len(reply)) + reply)


def serve_tcp(sock, logger):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn, logger), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    logger = Logger(args.log)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.address, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.address, 53))
    tcp.listen(16)
    threading.Thread(target=serve_tcp, args=(tcp, logger), daemon=True).start()
    print("ready", flush=True)
    serve_udp(udp, logger)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
