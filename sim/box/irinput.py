"""The box's IR keyboard and IR pointer, from outside the box: text typed on the keyboard and the
pointer's moves and clicks, each sent as the keyboard's or pointer's own IR frames (RC-MM or 4PPM,
built with irencode) and played into the simulated receiver, the path `box.sh key` takes for the
remote's keys. The console and `box.sh type|point|click` use it.

  type_text(box, text, protocol="rcmm")   the text's keys pressed and let go, shift for capitals
  point(box, dx, dy, protocol="rcmm")     the pointer moved dx to the right and dy upward
  click(box, protocol="rcmm")             the pointer's first button pressed and let go

Each refuses bad input with BoxError (one line) before anything is sent, plays under the box's IR
lock and returns once the frames are played. The keys and their characters are the keyboard's
table (share/remoted/keyboard.keys); the addresses are the box's own (etc/ir.conf: the first of
each protocol's keyboard and mouse lists).

RC-MM has no modifier bits: a capital is the shift key's own press, the letter, and the shift's
release. 4PPM frames carry the modifier state: the letter's frames carry left shift, the decoder
sends the shift key's press and release as the state changes, and a text that ends shifted ends
with the shift key's own release frame. An RC-MM pointer frame is one step of its speed table in
one of 16 directions, so a move is cut into such steps that add up to it exactly; 4PPM's steps
are signed bytes. RC-MM's decoder turns the keyboard key 0x57 into the first button: that is its
click.
"""
import os
import re
import subprocess
import time

import box as boxlib

PROTOCOLS = ("rcmm", "4ppm")
MAX_MOVE = 2000  # the screen is 600 by 400: a larger move is a mistake, not a wish
MAX_TEXT = 500
LEFT_SHIFT = 0x07  # the keyboard's left shift (the code the decoders send for it)
PPM_LEFT_SHIFT = 0x020  # left shift in a 4PPM frame's modifier field
RCMM_BUTTON = 0x57  # the keyboard key RC-MM's decoder turns into the first button
# RC-MM's pointer: speed index -> largest step, and the four straight and four diagonal
# directions of its sixteen (direction -> x and y factors).
RCMM_SPEEDS = (1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 22, 30, 40, 54, 72, 127)
RCMM_DIRECTIONS = {(1, 0): 0, (1, 1): 2, (0, 1): 4, (-1, 1): 6, (-1, 0): 8, (-1, -1): 10, (0, -1): 12,
                   (1, -1): 14}
WORDS = {"space": " ", "enter": "\n", "tab": "\t"}


# -- the keyboard's table and the box's addresses -----------------------------------------------------
def keyboard(root):
    """{character: (key code, shift needed)} of the box's IR keyboard."""
    chars: dict[str, tuple] = {}
    path = os.path.join(root, "share", "remoted", "keyboard.keys")
    try:
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) != 4 or words[0].startswith("#"):
                    continue
                code = int(words[0], 0)
                plain, shifted = (WORDS.get(w, w) for w in words[2:])
                chars.setdefault(plain, (code, False))
                chars.setdefault(shifted, (code, True))
    except OSError as e:
        raise boxlib.BoxError("the IR keyboard's table cannot be read: %s (box.sh up installs it)" % e.strerror)
    except ValueError as e:
        raise boxlib.BoxError("the IR keyboard's table %s: %s" % (path, e))
    return chars


def addresses(root, protocol):
    """(keyboard address, mouse address) of a protocol in the box's ir.conf: the first of each list."""
    found, section = {}, None
    try:
        with open(os.path.join(root, "etc", "ir.conf")) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line.startswith("["):
                    section = line.strip("[]").strip()
                elif section == protocol and "=" in line:
                    key, _, value = line.partition("=")
                    if key.strip() in ("keyboard", "mouse") and value.split():
                        found[key.strip()] = int(value.split()[0], 0)
    except (OSError, ValueError) as e:
        raise boxlib.BoxError("the box's ir.conf cannot be read: %s" % e)
    if len(found) != 2:
        raise boxlib.BoxError("the box's ir.conf has no %s keyboard and mouse addresses" % protocol)
    return found["keyboard"], found["mouse"]


def check_protocol(protocol):
    if protocol not in PROTOCOLS:
        raise boxlib.BoxError("no IR keyboard or pointer protocol %s; they are: %s" % (protocol, " ".join(PROTOCOLS)))


# -- frames (irencode's arguments) --------------------------------------------------------------------
def rcmm_key(address, code, release):
    """An RC-MM keyboard key: a 12-bit frame for a mode-and-address of 4 bits, else G-mode."""
    if address <= 0xf:
        return ["rcmm", "--mode", str(address >> 2), "--address", str(address & 3),
                "--data", str(code | (0x80 if release else 0))]
    return ["rcmm", "--gmode", "--address", str(address), "--data", str(code)] + (["--release"] if release else [])


def ppm_key(address, code, modifiers, release):
    return ["4ppm", "--address", str(address), "--code", str(code), "--modifiers", str(modifiers)] + \
        (["--release"] if release else [])


def typing_frames(chars, text, protocol, kbd):
    """The frames that type `text` on the keyboard at address `kbd`; refuses a character the
    keyboard has no key for before anything is built."""
    if not isinstance(text, str):
        raise boxlib.BoxError("the text to type is %s, not text" % type(text).__name__)
    if not text:
        raise boxlib.BoxError("nothing to type")
    if len(text) > MAX_TEXT:
        raise boxlib.BoxError("a text of %d characters is too long to type (at most %d)" % (len(text), MAX_TEXT))
    for c in text:
        if c not in chars:
            raise boxlib.BoxError("the IR keyboard has no key for %r (U+%04X): it types printable ASCII, "
                                  "newline and tab; nothing was sent" % (c, ord(c)))
    frames, shifted = [], False
    for c in text:
        code, shift = chars[c]
        if protocol == "rcmm":
            if shift != shifted:
                frames.append(rcmm_key(kbd, LEFT_SHIFT, release=not shift))
            frames += [rcmm_key(kbd, code, False), rcmm_key(kbd, code, True)]
        else:
            mods = PPM_LEFT_SHIFT if shift else 0
            frames += [ppm_key(kbd, code, mods, False), ppm_key(kbd, code, mods, True)]
        shifted = shift
    if shifted:
        frames.append(rcmm_key(kbd, LEFT_SHIFT, True) if protocol == "rcmm" else ppm_key(kbd, LEFT_SHIFT, 0, True))
    return frames


def rcmm_steps(dx, dy):
    """RC-MM pointer steps (x, y, data byte) that add up to (dx, dy): diagonal steps while both
    are left, then straight ones, each the largest speed that does not overshoot."""
    steps = []
    while dx or dy:
        sx, sy = (dx > 0) - (dx < 0), (dy > 0) - (dy < 0)
        left = min(abs(dx), abs(dy)) if sx and sy else max(abs(dx), abs(dy))
        speed = max(i for i, v in enumerate(RCMM_SPEEDS) if v <= left)
        v = RCMM_SPEEDS[speed]
        steps.append((sx * v, sy * v, speed << 4 | RCMM_DIRECTIONS[(sx, sy)]))
        dx, dy = dx - sx * v, dy - sy * v
    return steps


def pointer_frames(protocol, mouse, kbd, dx=0, dy=0, click=False):
    if click:
        if protocol == "rcmm":
            return [rcmm_key(kbd, RCMM_BUTTON, False), rcmm_key(kbd, RCMM_BUTTON, True)]
        return [["4ppm", "--mouse", "--address", str(mouse), "--buttons", str(b)] for b in (1, 0)]
    if protocol == "rcmm":
        return [["rcmm", "--gmode", "--address", str(mouse), "--data", str(data)] for _, _, data in rcmm_steps(dx, dy)]
    frames = []
    while dx or dy:
        sx, sy = max(-127, min(127, dx)), max(-127, min(127, dy))
        frames.append(["4ppm", "--mouse", "--address", str(mouse), "--x", str(sx), "--y", str(sy)])
        dx, dy = dx - sx, dy - sy
    return frames


def timings(box, frames):
    """The frames' IR timings, irencode's text, one call a frame (cached: a text repeats its keys)."""
    out = []
    for args in frames:
        key = (box.sim, tuple(args))
        if key not in box.ir_timings:
            r = subprocess.run([os.path.join(box.sim, "irencode")] + args, capture_output=True, text=True)
            if r.returncode != 0:
                raise boxlib.BoxError("irencode: " + (r.stderr.strip().splitlines() or ["?"])[0])
            box.ir_timings[key] = r.stdout
        out.append(box.ir_timings[key])
    return "".join(out)



def send(box, frames):
    text = timings(box, frames)
    with boxlib.ir_lock(box):
        boxlib.play(box, text)


# -- what the console and box.sh call ------------------------------------------------------------------
def type_text(box, text, protocol="rcmm"):
    """Types `text` on the box's IR keyboard; returns the number of frames played."""
    check_protocol(protocol)
    kbd, _ = addresses(box.root, protocol)
    frames = typing_frames(keyboard(box.root), text, protocol, kbd)
    send(box, frames)
    return len(frames)


def move_amount(value, what):
    """A whole number of steps, from an int or its text; anything else (1.5, True) is refused."""
    if isinstance(value, int) and not isinstance(value, bool):
        n = value
    elif isinstance(value, str) and re.fullmatch(r"\s*[-+]?\d{1,12}\s*", value):
        n = int(value)
    else:
        raise boxlib.BoxError("%s: %r is not a whole number" % (what, value))
    if abs(n) > MAX_MOVE:
        raise boxlib.BoxError("%s: %d is too far (at most %d either way)" % (what, n, MAX_MOVE))
    return n


def point(box, dx, dy, protocol="rcmm"):
    """Moves the IR pointer dx to the right and dy upward; returns the number of frames played."""
    check_protocol(protocol)
    dx, dy = move_amount(dx, "DX"), move_amount(dy, "DY")
    if not dx and not dy:
        raise boxlib.BoxError("a move of 0, 0 moves nothing")
    kbd, mouse = addresses(box.root, protocol)
    frames = pointer_frames(protocol, mouse, kbd, dx, dy)
    send(box, frames)
    return len(frames)


def click(box, protocol="rcmm"):
    """Presses and lets go the IR pointer's first button; returns the number of frames played."""
    check_protocol(protocol)
    kbd, mouse = addresses(box.root, protocol)
    frames = pointer_frames(protocol, mouse, kbd, click=True)
    send(box, frames)
    return len(frames)


# -- box.sh type|point|click: the same, checked to reach the browser's side ----------------------------
def log_since(box, offset, fifo):
    """The words of input.log's lines of `fifo` written after `offset`."""
    text = boxlib.read_from(os.path.join(box.logs, "input.log"), offset)
    return [line.split() for line in text.splitlines() if line.startswith(fifo + " ")]


def typed(lines):
    """The characters that irkeyb's press lines stand for."""
    out = ""
    for words in lines:
        for w in words[7:]:
            if w.startswith("char="):
                out += WORDS.get(w[5:], w[5:])
    return out


def packets(lines):
    """[(buttons, x, y, pointer)] of the IR decoders' gpmdata lines."""
    found = []
    for words in lines:
        fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
        if words[1] == "ir":
            found.append((int(fields["buttons"]), int(fields["x"]), int(fields["y"]), fields.get("pointer", "?")))
    return found


def command(box, name, args, protocol):
    """box.sh type TEXT... | point DX DY | click: sends, then waits until the browser's side has
    what was sent; prints one line saying so."""
    if name == "point" and len(args) != 2:
        raise boxlib.BoxError("box.sh point DX DY: two whole numbers (DX to the right, DY upward)")
    if name == "click" and args:
        raise boxlib.BoxError("box.sh click takes no arguments")
    check_protocol(protocol)
    box.ready_for_input("input")
    offset = boxlib.file_size(os.path.join(box.logs, "input.log"))
    if name == "type":
        text = " ".join(args)
        n = type_text(box, text, protocol)
        # Every character, and every key let go again (the shift's release comes last).
        fifo = "irkeyb"
        arrived = lambda lines: typed(lines) == text and \
            sum(w[2] == "press" for w in lines) == sum(w[2] == "release" for w in lines)
        done = "typed %r" % text
    elif name == "point":
        dx, dy = move_amount(args[0], "DX"), move_amount(args[1], "DY")
        n = point(box, dx, dy, protocol)
        fifo = "gpmdata"
        arrived = lambda lines: len(packets(lines)) == n and \
            (sum(p[1] for p in packets(lines)), sum(p[2] for p in packets(lines))) == (dx, dy)
        done = "pointer moved %d, %d" % (dx, dy)
    else:
        n = click(box, protocol)
        fifo = "gpmdata"
        arrived = lambda lines: [p[0] != 0 for p in packets(lines)] == [True, False]
        done = "clicked"
    deadline = time.monotonic() + 3
    while not arrived(log_since(box, offset, fifo)):
        if time.monotonic() > deadline:
            got = log_since(box, offset, fifo)
            what = ("the browser's input got %r" % typed(got)) if name == "type" else \
                "%d of its %d packets reached the browser's input" % (len(packets(got)), n)
            raise boxlib.BoxError("%s was sent (%s, %d frames) but %s (%s)"
                                  % (done, protocol, n, what, box.problem() or "remoted or inputview may hang; "
                                     "box.sh logs remoted, box.sh logs inputview"))
        time.sleep(0.02)
    if name != "type":
        done += ", pointer at %s" % packets(log_since(box, offset, fifo))[-1][3]
    print("%s (%s, %d frames)" % (done, protocol, n))
