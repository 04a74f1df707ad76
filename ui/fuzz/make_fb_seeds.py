#!/usr/bin/env python3
"""Writes the seeds of fb_fuzz into corpus/fb: horizontal and vertical scale (0 and 0: a text box
as fbmessage -t shows it), x and y (signed 16-bit), then the text."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fb")


def put(name, hs, vs, x, y, text):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([hs, vs]) + struct.pack(">hh", x, y) + text)


os.makedirs(OUT, exist_ok=True)
put("string", 2, 2, 0, 0, b"Hello, box")
put("string-scaled", 8, 3, 100, 200, b"AB")
put("string-edge", 2, 2, 600, 500, b"cut at the right edge")
put("string-negative", 1, 1, -60, -51, b"left of the origin")
put("string-high-codes", 2, 2, 0, 0, b"a\x80b\xffc")
put("string-bad-scale", 9, 2, 0, 0, b"scale 9 is refused")
put("box", 0, 0, 0, 0, b"ab@cd")
put("box-no-title", 0, 0, 0, 0, b"no title here")
put("box-long", 0, 0, 0, 0, b"0123456789@" + b"x" * 100)
put("box-lines", 0, 0, 0, 0, b"Lines@" + b"one\ntwo\n\n\nfive\n" * 4)
put("box-wide", 0, 0, 0, 0, b"A title longer than thirty characters@" + b"y" * 200)
