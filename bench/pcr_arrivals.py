#!/usr/bin/env python3
"""Receives looped transport streams on UDP and tells how each one's PCR
keeps to the arrival clock. Used by loop_clock_bench.sh.

  pcr_arrivals.py PORTS_FILE DURATION NAME:PLAY_BYTES...

Binds one socket on 127.0.0.1 per NAME (port 0) and writes the ports, one a
line in NAME order, to PORTS_FILE. Every datagram is stamped by the kernel on
arrival (SO_TIMESTAMPNS); the capture runs DURATION seconds from the first
datagram. Then, per stream: the least-delayed PCR (the largest PCR minus
arrival) of the first minute and of the last, their difference, and the
slope of each play's least-delayed PCR over the plays (a play is PLAY_BYTES
bytes of the capture), by least squares."""

import os
import select
import socket
import sys
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SCM_TIMESTAMPNS = SO_TIMESTAMPNS
SO_RCVBUFFORCE = 33
PCR_WRAP = (1 << 33) * 300 / 27e6
MINUTE = 60.0


class Capture:
    def __init__(self, name, play_bytes):
        self.name = name
        self.play_bytes = play_bytes
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.received = 0  # bytes
        self.pcrs = []  # (unwrapped PCR seconds, arrival, play)
        self.unwrapped = 0.0
        self.previous = None
        self.partial = b""

    def take(self, data, arrival):
        data = self.partial + data
        whole = len(data) - len(data) % 188
        self.partial = data[whole:]
        for at in range(0, whole, 188):
            if data[at] != 0x47 or not (data[at + 3] & 0x20) or data[at + 4] == 0 or not (data[at + 5] & 0x10):
                continue
            b = data[at + 6 : at + 12]
            base = (b[0] << 25) | (b[1] << 17) | (b[2] << 9) | (b[3] << 1) | (b[4] >> 7)
            seconds = (base * 300 + (((b[4] & 1) << 8) | b[5])) / 27e6 + self.unwrapped
            if self.previous is not None and seconds < self.previous - PCR_WRAP / 2:
                self.unwrapped += PCR_WRAP
                seconds += PCR_WRAP
            self.previous = seconds
            play = (self.received + at) // self.play_bytes
            self.pcrs.append((seconds, arrival, play))
        self.received += whole


def main():
    ports_file, duration = sys.argv[1], float(sys.argv[2])
    captures = []
    for arg in sys.argv[3:]:
        name, play = arg.rsplit(":", 1)
        captures.append(Capture(name, int(play)))
    with open(ports_file + ".tmp", "w") as f:
        for c in captures:
            f.write("%d\n" % c.sock.getsockname()[1])
    os.rename(ports_file + ".tmp", ports_file)

    by_fd = {c.sock.fileno(): c for c in captures}
    poller = select.poll()
    for c in captures:
        poller.register(c.sock, select.POLLIN)
    first = None
    give_up = time.monotonic() + 60
    while True:
        now = time.monotonic()
        if first is None and now > give_up:
            print("no datagram came within 60 s", file=sys.stderr)
            sys.exit(1)
        if first is not None and now > first + duration:
            break
        # Kernel stamps are of the wall clock, which may be stepped or
        # slewed; they are taken to the monotonic clock by the two clocks'
        # difference as each is read.
        wall_ahead = time.time() - time.monotonic()
        for fd, _ in poller.poll(100):
            c = by_fd[fd]
            while True:
                try:
                    data, ancillary, _, _ = c.sock.recvmsg(65536, 64)
                except BlockingIOError:
                    break
                arrival = None
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                        sec, nsec = int.from_bytes(value[:8], "little"), int.from_bytes(value[8:16], "little")
                        arrival = sec + nsec / 1e9 - wall_ahead
                if arrival is None:
                    arrival = time.monotonic()
                if first is None:
                    first = arrival
                c.take(data, arrival)

    print("%-22s %6s %12s %12s %10s %12s %s" % ("stream", "plays", "first min ms", "last min ms", "diff ms",
                                                 "ms per play", "within 5 ms"))
    for c in captures:
        if len(c.pcrs) < 2:
            print("%-22s no PCRs received" % c.name)
            continue
        start, end = c.pcrs[0][1], c.pcrs[-1][1]
        lead_first = max(p - a for p, a, _ in c.pcrs if a < start + MINUTE)
        lead_last = max(p - a for p, a, _ in c.pcrs if a >= end - MINUTE)
        plays = {}
        for p, a, k in c.pcrs:
            plays[k] = max(plays.get(k, -1e300), p - a)
        # Only whole plays: the first and the last may be cut.
        ks = sorted(plays)[1:-1]
        slope = 0.0
        if len(ks) >= 2:
            mean_k = sum(ks) / len(ks)
            mean_v = sum(plays[k] for k in ks) / len(ks)
            den = sum((k - mean_k) ** 2 for k in ks)
            slope = sum((k - mean_k) * (plays[k] - mean_v) for k in ks) / den
        diff = lead_last - lead_first
        # The leads are relative: the first PCR minus its arrival is taken as 0.
        base = c.pcrs[0][0] - c.pcrs[0][1]
        print("%-22s %6d %12.3f %12.3f %10.3f %12.4f %s" % (c.name, len(ks) + 2, (lead_first - base) * 1000,
                                                             (lead_last - base) * 1000, diff * 1000, slope * 1000,
                                                             "yes" if abs(diff) <= 0.005 else "NO"))


if __name__ == "__main__":
    main()
