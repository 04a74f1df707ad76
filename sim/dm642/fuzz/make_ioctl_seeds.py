#!/usr/bin/env python3
"""Writes the seed corpus of kernel_ioctl_fuzz: each known command of the flow devices and the
planes with a whole record, the DSP failing commands and rewriting its blocks, and the cases a
module must refuse (a screen mode whose size wraps a 32-bit machine word, a pan past the end of
the screen, a colour map of 4 billion entries). Records use the host's layout (64-bit words for
the records holding addresses), as the fuzzer runs there.
Usage: make_ioctl_seeds.py OUTDIR"""
import os
import struct
import sys

BUS_COMMANDS = 11
FB_COMMANDS = 18


def bus(flow, index, record=b"", mode=0, data=None):
    """An ioctl on a flow device: op 0, the flow, the command's index, the argument's mode."""
    out = bytes([0, flow, index, mode, len(record)]) + record
    if data is not None:
        out += bytes([len(data) // 4]) + data * 4
    return out


def fb(plane, index, record=b"", mode=0, data=None):
    out = bytes([3, plane, index, mode, len(record)]) + record
    if data is not None:
        out += bytes([len(data) // 4]) + data * 4
    return out


def var(xres, yres, xv, yv, xoff=0, yoff=0, bpp=32, activate=0, vmode=0):
    v = [xres, yres, xv, yv, xoff, yoff, bpp, 0] + [0] * 12 + [0, activate] + [0] * 12
    v[33] = vmode
    return struct.pack("<40I", *(v + [0] * (40 - len(v))))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {}
    word = struct.pack("<I", 7)
    # Every command of a flow device with a whole record (the indirect ones point to it).
    records = {1: struct.pack("<3Q", 0x1000, 0, 0), 2: struct.pack("<5I", 1, 2, 3, 4, 5),
               3: word, 7: struct.pack("<3Q", 0x80100000, 16, 0), 10: word}
    seeds["bus-commands"] = b"".join(bus(i % 4, i, records.get(i, b"")) for i in range(BUS_COMMANDS))
    # A DSP image loaded from the caller's buffer, then started.
    seeds["bus-load"] = bus(0, 7, struct.pack("<3Q", 0x80100000, 64, 0), mode=0x30, data=b"\x11" * 64) + bus(0, 8)
    # Every plane command, the screen mode read and written back, the colour map.
    plane = {0: word, 1: word, 2: word, 4: struct.pack("<2i", 10, 20), 5: word, 7: word, 8: word,
             9: word, 10: struct.pack("<5i", 1, 2, 3, 4, 5), 11: word}
    seeds["fb-commands"] = b"".join(fb(i % 2, i, plane.get(i, b"")) for i in range(12))
    seeds["fb-modes"] = (fb(0, 12, bytes(160)) + fb(0, 13, var(640, 480, 640, 960)) +
                         fb(0, 17, var(640, 480, 640, 960, 0, 480)) + fb(1, 14, bytes(96)))
    cmap = struct.pack("<2I4Q", 0, 16, 0, 0, 0, 0)
    seeds["fb-cmap"] = fb(1, 15, cmap, mode=0xD0, data=b"\xff\x7f" * 16) + fb(1, 16, cmap, mode=0xD0, data=bytes(32))
    # Refused: 0x10000000 pixels of 32 bits a line are 2^33 bytes, 0 in a 32-bit word; a pan
    # whose offset plus the width wraps; a colour map that never ends.
    seeds["fb-refused"] = (fb(0, 13, var(720, 576, 0x10000000, 576)) +
                           fb(0, 13, var(720, 576, 720, 0x40000000, bpp=32)) +
                           fb(0, 17, var(720, 576, 720, 576, 0xFFFFFFF0, 0)) +
                           fb(1, 17, var(720, 576, 720, 576, 0, 0xFFFFFE00)) +
                           fb(1, 15, struct.pack("<2I4Q", 0, 0xFFFFFFFF, 0, 0, 0, 0)))
    # The DSP answers with each failure, rewrites a flow block's region words, interrupts.
    seeds["dsp"] = (bytes([5, 0, 1]) + bus(0, 2, struct.pack("<5I", 1, 0, 0, 0, 0)) +
                    bytes([5, 0x81, 2]) + fb(0, 0, word) +
                    bytes([6, 15]) + struct.pack(">I", 0x7FFFFFF0) + bytes([6, 21]) + struct.pack(">I", 0x80000000) +
                    bus(0, 0, bytes(4)) + bus(0, 1, records[1]) + bytes([7, 0]) + struct.pack(">I", 0x111))
    # Null and unreadable arguments.
    seeds["bad-pointers"] = bus(1, 3, word, mode=6) + bus(1, 1, records[1], mode=7) + bus(1, 9, b"", mode=8) + fb(0, 13, b"", mode=7)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
