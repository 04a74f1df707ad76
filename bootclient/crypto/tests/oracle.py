"""Answers the crypto tests' requests with Python's own integers: one request per input line,
one answer line per request. Numbers travel as hex."""
import math
import random
import sys


def h(v):
    return format(v, "x")


def is_probable_prime(n, rounds=40):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rng = random.Random(n)
    for _ in range(rounds):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def encrypt_blocks(n, e, payload):
    """The box's block format: 4 hex digits of total length, chunks of k - 2 bytes."""
    words = (n.bit_length() + 15) // 16
    k = 2 * words
    chunk = k - 2
    data = ("%04X" % (len(payload) + 4)).encode() + payload
    out = b""
    for i in range(0, len(data), chunk):
        m = int.from_bytes(data[i:i + chunk], "big")
        out += pow(m, e, n).to_bytes(k, "big")
    return out


def key_string(n, e, mask):
    out, at = "", 0
    for v in (n, e):
        count = max(1, (v.bit_length() + 7) // 8)
        out += "%04X" % count
        for b in v.to_bytes(count, "big"):
            if mask:
                b ^= mask[at]
                at += 1
                if at >= len(mask) - 1:
                    at = 0
            out += "%02X" % b
    return out


def answer(op, a):
    x = [int(v, 16) if v else 0 for v in a]
    if op == "mul":
        return h(x[0] * x[1])
    if op == "muladd":
        return h(x[0] * x[1] + x[2])
    if op == "mod":
        return h(x[0] % x[1]) + " " + h(x[0] // x[1])
    if op == "modshort":
        return h(x[0] % x[1])
    if op == "modmul":
        return h(x[0] * x[1] % x[2])
    if op == "modpow":
        return h(pow(x[0], x[1], x[2]))
    if op == "modinv":
        return h(pow(x[0], -1, x[1]))
    if op == "rshift":
        return h(x[0] >> x[1])
    if op == "add":
        return h(x[0] + x[1])
    if op == "gcd":
        return h(math.gcd(x[0], x[1]))
    if op == "prime":
        return "1" if is_probable_prime(x[0]) else "0"
    if op == "encrypt":  # n e payload-bytes
        return encrypt_blocks(x[0], x[1], bytes.fromhex(a[2])).hex()
    if op == "keystring":  # n e mask-bytes (may be empty)
        return key_string(x[0], x[1], bytes.fromhex(a[2]) if len(a) > 2 else b"")
    if op == "inverse-pair":  # n e d: does d undo e for random messages?
        rng = random.Random(x[0])
        ok = all(pow(pow(m, x[1], x[0]), x[2], x[0]) == m
                 for m in (rng.randrange(x[0]) for _ in range(8)))
        return "1" if ok else "0"
    raise ValueError(op)


for line in sys.stdin:
    parts = line.split()
    print(answer(parts[0], parts[1:]))
