#!/usr/bin/env python3
"""Writes the seeds of sapget_blocks_fuzz into corpus/sapget_blocks: a header of four bytes (block
size, block count, mode), then length-prefixed datagrams (mode 0) or a file and a send order
(mode 1)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "sapget_blocks")


def header(size, count, mode):
    # block size = 1 + (16-bit value % 1500), count = 1 + byte % 48
    return struct.pack(">HBB", size - 1, count - 1, mode)


def block(number, payload, flag=0):
    return bytes([flag & 1, 0, 0, 0]) + struct.pack(">I", number) + payload


def datagrams(*ds):
    return b"".join(struct.pack(">H", len(d)) + d for d in ds)


def put(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


os.makedirs(OUT, exist_ok=True)
# Three blocks of 4 bytes, the last one 2: in order, out of order with a repeat.
put("in-order", header(4, 3, 0) + datagrams(block(1, b"abcd"), block(2, b"efgh"), block(3, b"ij")))
put("shuffled", header(4, 3, 0) + datagrams(block(3, b"ij"), block(1, b"abcd"), block(1, b"abcd"), block(2, b"efgh")))
put("runt", header(4, 3, 0) + datagrams(b"\x00\x00\x00", block(1, b"abcd")))
put("new-file", header(4, 2, 0) + datagrams(block(1, b"abcd"), block(2, b"e", flag=1), block(2, b"e", flag=1)))
put("bad-number", header(4, 2, 0) + datagrams(block(1, b"abcd"), block(3, b"abcd")))
put("block-zero", header(4, 2, 0) + datagrams(block(0, b"abcd")))
put("short-block", header(4, 3, 0) + datagrams(block(2, b"abc")))
put("long-last", header(4, 3, 0) + datagrams(block(3, b"abcde")))
put("empty-last", header(4, 1, 0) + datagrams(block(1, b"")))
put("one-byte", header(1, 1, 0) + datagrams(block(1, b"x")))
# Round trips: last-block size byte, flag byte, then the order bytes (0xff: a runt).
put("round-trip", header(1024, 12, 1) + bytes([7, 1]) + bytes([11, 0, 0, 5, 0xff, 3, 11]))
put("round-trip-small", header(3, 47, 1) + bytes([2, 0]) + b"the quick brown fox")
