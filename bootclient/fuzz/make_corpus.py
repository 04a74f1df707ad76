#!/usr/bin/env python3
"""Writes the seed corpus of getfile_fuzz, sessions_fuzz, unicast_entry_fuzz, pdata_fuzz and
http_answer_fuzz.

Each seed follows its target's input layout (see the comment at the top of each target): a few
ordinary cases and the edges the boot client's rules name. Run it from anywhere; it rewrites
corpus/{getfile,sessions,unicast_entry,pdata,http_answer}/ beside itself. Findings kept as regression cases
live in the same folders under names of their own and are left alone.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def le16(v):
    return struct.pack("<H", v)


# ---- getfile_fuzz: block size - 13 and size - 1 (16 bits each), version, then datagrams ----
def getfile_head(blocksize, size, version=1):
    return le16(blocksize - 13) + le16(size - 1) + bytes([version])


def pattern_block(number, seed=0, op=0x00):  # a block with the right header and a payload pattern
    return bytes([op, number, seed])


def wrong_length(number, longer, by):
    return bytes([0x02 | (0x04 if longer else 0), number, by, 0])


def raw(data):
    return bytes([0x01]) + le16(len(data)) + data


def input_block(number, payload):
    return bytes([0x03, number, 0]) + payload


def gen_getfile():
    # 112-byte blocks, 250-byte file: three blocks, the last one with 50 bytes.
    head = getfile_head(112, 250)
    write("getfile", "in-order", head + b"".join(pattern_block(n) for n in (1, 2, 3)))
    write("getfile", "shuffled-repeated", head + b"".join(pattern_block(n, s) for n, s in ((3, 1), (1, 2), (3, 9), (2, 3))))
    write("getfile", "out-of-range", head + pattern_block(0) + pattern_block(4) + pattern_block(1) + pattern_block(2) + pattern_block(3))
    write("getfile", "foreign-and-wrong-size",
          head + pattern_block(1, op=0xE0) + wrong_length(1, True, 3) + wrong_length(2, False, 0) +
          raw(b"\x00" * 11) + raw(bytes(range(112))) + pattern_block(1) + pattern_block(2) + pattern_block(3))
    write("getfile", "updated", head + pattern_block(1) + pattern_block(2, op=0xF0) + pattern_block(3))
    write("getfile", "input-payload", head + input_block(2, bytes(range(100))) + input_block(1, b"\xff" * 100) +
          input_block(3, b"\x5a" * 100))
    # One byte of payload per block; a file of exactly one block; a large block.
    write("getfile", "tiny-blocks", getfile_head(13, 5) + b"".join(pattern_block(n) for n in (5, 4, 3, 2, 1)))
    write("getfile", "one-block", getfile_head(312, 300) + pattern_block(1))
    write("getfile", "exact-multiple", getfile_head(62, 200) + b"".join(pattern_block(n) for n in (4, 3, 2, 1)))


# ---- sessions_fuzz: block size - 56, entries - 1, index of this box, first block, name length -
#      1, generator seed, then raw datagrams of the block size ----
class Gen:
    def __init__(self, hi, lo):
        self.s = 0x9E3779B9 ^ (hi << 8 | lo)

    def next(self):
        s = self.s
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        self.s = s
        return s


def sessions_head(bs, count, mine, first, name_len, hi, lo):
    return le16(bs - 56) + bytes([count - 1, mine]) + le16(first) + bytes([name_len - 1, hi, lo])


def start_block(bs, entrycount, name, serial, key_byte):
    d = struct.pack(">IIIII", 7, 3, 1, 1, entrycount) + name.ljust(32, b"\0")
    d += struct.pack(">I", serial) + bytes([key_byte]) * (bs - len(d) - 4)
    return d[:bs].ljust(bs, b"\0")


def gen_sessions():
    write("sessions", "first-entry-one-block", sessions_head(248, 1, 0, 1, 5, 0, 1))
    write("sessions", "min-blocksize-many-entries", sessions_head(56, 12, 11, 100, 31, 2, 3))
    write("sessions", "split-fields", sessions_head(60, 5, 3, 7, 8, 4, 5))
    write("sessions", "large-blocks", sessions_head(555, 9, 4, 65535, 1, 6, 7))
    # Raw datagrams: a start block for this box (the serial the target derives from its seed),
    # a start block with no entries, and a stray continuation block.
    hi, lo = 8, 9
    serial = Gen(hi, lo).next() | 1
    bs = 120
    stray = struct.pack(">IIII", 7, 3, 9, 2) + b"\x11" * (bs - 16)
    write("sessions", "raw-start-blocks",
          sessions_head(bs, 3, 1, 2, 4, hi, lo) + start_block(bs, 0, b"empty", serial, 1) +
          start_block(bs, 2, b"cfg-raw", serial, 0xAB) + stray + start_block(bs, 1, b"x" * 32, serial, 2))


# ---- unicast_entry_fuzz: 1 if the entry is this box's, then the file ----
def entry(serial, name, size=228):
    e = struct.pack(">I", serial) + bytes(range(64)) + bytes(range(100, 228)) + name.ljust(32, b"\0")
    return e[:size]


def gen_unicast_entry():
    write("unicast_entry", "taken", b"\x01" + entry(12345, b"cfg-a"))
    write("unicast_entry", "name-31", b"\x01" + entry(12345, b"n" * 31))
    write("unicast_entry", "name-unterminated", b"\x01" + entry(12345, b"n" * 32))
    write("unicast_entry", "name-missing-196", b"\x01" + entry(12345, b"", 196))
    write("unicast_entry", "short-200", b"\x01" + entry(7, b"abcd", 200))
    write("unicast_entry", "other-box", b"\x00" + entry(12345, b"cfg-a"))
    write("unicast_entry", "too-big-229", b"\x01" + entry(12345, b"cfg-a") + b"\0")
    write("unicast_entry", "empty", b"\x01")
    write("unicast_entry", "serial-only", b"\x01" + struct.pack(">I", 99))


# ---- pdata_fuzz: the file itself ----
def gen_pdata():
    lines = [b"SERIALS=3\n", b"OFFSET=7\n", b"SESSIONS=4\n", b"CONFIG=5\n", b"CFGNAME=cfg-a\n",
             b"AES=00112233445566778899AABBCCDDEEFF\n"]
    write("pdata", "written", b"".join(lines))
    write("pdata", "reordered", b"".join(reversed(lines)))
    write("pdata", "lower-case-key", b"".join(lines[:5]) + b"AES=00112233445566778899aabbccddeeff\n")
    write("pdata", "largest-versions", b"SERIALS=4294967295\nOFFSET=255\nSESSIONS=0\nCONFIG=4294967295\n" +
          b"CFGNAME=" + b"c" * 31 + b"\n" + lines[5])
    write("pdata", "offset-256", lines[0] + b"OFFSET=256\n" + b"".join(lines[2:]))
    write("pdata", "no-config", b"".join(lines[:3] + lines[4:]))
    write("pdata", "aes-31", b"".join(lines[:5]) + b"AES=00112233445566778899AABBCCDDEEF\n")
    write("pdata", "aes-bad-character", b"".join(lines[:5]) + b"AES=00112233445566778899AABBCCDDEEFG\n")
    write("pdata", "cfgname-32", b"".join(lines[:4]) + b"CFGNAME=" + b"c" * 32 + b"\n" + lines[5])
    write("pdata", "unknown-line", b"".join(lines) + b"COLOUR=blue\n")
    write("pdata", "no-final-newline", b"".join(lines)[:-1])
    write("pdata", "repeated-key", b"".join(lines) + b"CONFIG=6\n")
    write("pdata", "unknown-versions", b"SERIALS=-1\nOFFSET=-1\nSESSIONS=-1\nCONFIG=-1\nCFGNAME=x\n" + lines[5])


# ---- http_answer_fuzz: the bytes a server sends ----
def gen_http_answer():
    body = b"\x00\x00\x30\x39" + b"k" * 192 + b"cfg-a".ljust(32, b"\0")
    ok = b"HTTP/1.0 200 OK\r\n"
    write("http_answer", "content-length", ok + b"Content-Length: 228\r\nServer: x\r\n\r\n" + body)
    write("http_answer", "to-close-bare-lf", b"HTTP/1.1 200 OK\ncontent-length:  4 \n\nabcd")
    write("http_answer", "no-length", ok + b"\r\n" + body)
    write("http_answer", "too-big", ok + b"Content-Length: 300\r\n\r\n" + b"b" * 300)
    write("http_answer", "cut-short", ok + b"Content-Length: 10\r\n\r\nabcd")
    write("http_answer", "redirect", b"HTTP/1.1 301 Moved Permanently\r\nLocation: /x/\r\n\r\n")
    write("http_answer", "chunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")
    write("http_answer", "bad-length", ok + b"Content-Length: 1x\r\n\r\nab")
    write("http_answer", "two-lengths", ok + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc")
    write("http_answer", "long-header", ok + b"X: " + b"h" * 9000 + b"\r\n\r\nab")


if __name__ == "__main__":
    gen_getfile()
    gen_sessions()
    gen_unicast_entry()
    gen_pdata()
    gen_http_answer()
