#!/usr/bin/env python3
"""A DNS server on 127.0.0.1:53 (UDP) that knows no name: it answers every query with
NXDOMAIN and appends the queried name to LOG, one a line. It stands for a cluster's DNS server
in scripts/check_package.sh, which runs it in a private network namespace to show that the
service never asks DNS for "localhost".

    dns_nxdomain.py LOG      (runs until killed; LOG exists once the port is bound)
"""

import socket
import sys


def question(packet: bytes) -> tuple[str, int]:
    """The queried name and the offset where the first question ends."""
    labels, at = [], 12
    while at < len(packet) and packet[at]:
        length = packet[at]
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return ".".join(labels), at + 1 + 4  # the root label, then type and class


def main(log_path: str):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    with open(log_path, "a", encoding="utf-8") as log:
        while True:
            packet, peer = sock.recvfrom(512)
            if len(packet) < 12:
                continue
            name, end = question(packet)
            log.write(name + "\n")
            log.flush()
            # Same id and one question; QR set, opcode and RD kept, RA set, RCODE 3 (NXDOMAIN);
            # no records.
            flags = bytes([0x80 | (packet[2] & 0x79), 0x83])
            sock.sendto(packet[:2] + flags + b"\0\1" + bytes(6) + packet[12:end], peer)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
