#!/usr/bin/env python3
"""Writes an H.264 elementary stream (Annex B) with the timing taken out of
the VUI of every sequence parameter set, as an encoder that sends none
would write it. Used by index_identity.sh.

  strip_vui_timing.py IN.h264 OUT.h264

Only the SPS change: their fields up to timing_info_present_flag are kept,
the flag becomes 0, the three timing fields go, and the rest follows as it
was, escaped anew. An SPS without timing stays as it is."""

import re
import sys

HIGH_PROFILES = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 144, 244}


class Bits:
    def __init__(self, data):
        self.bits = "".join(f"{b:08b}" for b in data)
        self.at = 0

    def u(self, n):
        value = int(self.bits[self.at:self.at + n] or "0", 2)
        self.at += n
        return value

    def ue(self):
        zeros = 0
        while self.bits[self.at] == "0":
            zeros += 1
            self.at += 1
        self.at += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def scaling_list(self, size):
        last = next_scale = 8
        for _ in range(size):
            if next_scale:
                delta = self.ue()
                delta = (delta + 1) // 2 if delta % 2 else -(delta // 2)
                next_scale = (last + delta) % 256
            last = next_scale or last


def unescape(data):
    return re.sub(b"\x00\x00\x03", b"\x00\x00", data)


def escape(data):
    out, zeros = bytearray(), 0
    for b in data:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def without_timing(payload):
    """The SPS payload (after its header byte) without its VUI timing."""
    bits = Bits(unescape(payload))
    profile = bits.u(8)
    bits.u(16)
    bits.ue()
    if profile in HIGH_PROFILES:
        chroma = bits.ue()
        if chroma == 3:
            bits.u(1)
        bits.ue()
        bits.ue()
        bits.u(1)
        if bits.u(1):
            for i in range(12 if chroma == 3 else 8):
                if bits.u(1):
                    bits.scaling_list(16 if i < 6 else 64)
    bits.ue()
    order_type = bits.ue()
    if order_type == 0:
        bits.ue()
    elif order_type == 1:
        bits.u(1)
        bits.ue()
        bits.ue()
        for _ in range(bits.ue()):
            bits.ue()
    bits.ue()
    bits.u(1)
    bits.ue()
    bits.ue()
    if not bits.u(1):
        bits.u(1)
    bits.u(1)
    if bits.u(1):
        for _ in range(4):
            bits.ue()
    if not bits.u(1):
        return payload
    if bits.u(1) and bits.u(8) == 255:
        bits.u(32)
    if bits.u(1):
        bits.u(1)
    if bits.u(1):
        bits.u(4)
        if bits.u(1):
            bits.u(24)
    if bits.u(1):
        bits.ue()
        bits.ue()
    flag = bits.at
    if not bits.u(1):
        return payload
    rest = bits.bits[:flag] + "0" + bits.bits[flag + 1 + 65:]
    # The stop bit ends the payload; the alignment after it is rebuilt.
    rest = rest[:rest.rindex("1") + 1]
    rest += "0" * (-len(rest) % 8)
    return escape(bytes(int(rest[i:i + 8], 2) for i in range(0, len(rest), 8)))


def main():
    data = open(sys.argv[1], "rb").read()
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    out = bytearray(data[:starts[0]] if starts else data)
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        unit = data[start:end]
        if unit and unit[0] & 0x1F == 7:
            # Zeros before the next start code belong to it, not to the SPS.
            body = unit.rstrip(b"\x00")
            unit = unit[:1] + without_timing(body[1:]) + unit[len(body):]
        out += unit
        if i + 1 < len(starts):
            out += b"\x00\x00\x01"
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
