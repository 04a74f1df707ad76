"""The remote control's keys: the box's key table, and presses played as IR light into the
simulated receiver (one sender at a time per box)."""
import contextlib
import fcntl
import os
import subprocess
from typing import Any, Iterator

from boxstate import BoxError, write

# {NAME: (protocol, address, command)}
Keys = dict[str, tuple[str, int, int]]


# -- remote-control keys ----------------------------------------------------------------------------
def keys_path(root: str) -> str:
    """The box's key table, which irencode --key reads too."""
    return os.path.join(root, "share", "remoted", "remote.keys")


def load_keys(root: str) -> Keys:
    """{NAME: (protocol, address, command)} from the box's key table."""
    keys = {}
    try:
        with open(keys_path(root)) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if len(words) == 4:
                    keys[words[0]] = (words[1], int(words[2], 0), int(words[3], 0))
    except OSError as e:
        raise BoxError("the box's key table cannot be read: %s (box.sh up installs it)" % e.strerror)
    return keys


def key_name(keys: Keys, name: str) -> str:
    """The table's name for NAME, KEY_NAME or a short form in any case ("ok", "volumeup")."""
    for candidate in (name, name.upper(), "KEY_" + name.upper()):
        if candidate in keys:
            return candidate
    raise BoxError("no key %s; the keys are: %s" % (name, " ".join(sorted(keys))))


@contextlib.contextmanager
def ir_lock(box: Any) -> Iterator[None]:
    """One sender of IR light at a time per box: the console and `box.sh` share the receiver and
    RC5's toggle bit, and two plays at once would mix their frames into garbage or a held key."""
    os.makedirs(box.run, exist_ok=True)
    fd = os.open(os.path.join(box.run, "ir.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def new_press(box: Any, keys: Keys, name: str, frames: int = 1) -> str:
    """The IR timings (irencode's text) of a new press of a key of `keys`, `frames` frames long:
    a new press flips RC5's toggle bit (kept in the state folder, so `box.sh key` and the console
    share it; call it under ir_lock); the repeat frames of a held key keep it. Made once per key, toggle and length."""
    proto, address, command = keys[name]
    toggle = 1 - int(box.read("run", "toggle") or 0)
    write(os.path.join(box.run, "toggle"), "%d\n" % toggle)
    cache = (box.sim, proto, address, command, toggle, frames)
    if cache not in box.ir_timings:
        enc = subprocess.run([os.path.join(box.sim, "irencode"), "--key", name, "--keys", keys_path(box.root),
                              "--toggle", str(toggle), "--repeat", str(frames)],
                             capture_output=True, text=True)
        if enc.returncode != 0:
            raise BoxError("irencode: " + enc.stderr.strip())
        box.ir_timings[cache] = enc.stdout
    return box.ir_timings[cache]



def play(box: Any, timings: str) -> None:
    """Plays IR timings into the simulated receiver, the path a real remote's light takes."""
    r = subprocess.run([os.path.join(box.sim, "irplay"), "--state", box.hw], input=timings,
                       capture_output=True, text=True, env=box.env())
    if r.returncode != 0:
        raise BoxError("irplay: " + r.stderr.strip())


def press(box: Any, keys: Keys, name: str, frames: int = 1) -> str:
    """Presses a key by any of its names (see key_name); returns the table's name."""
    name = key_name(keys, name)
    with ir_lock(box):
        play(box, new_press(box, keys, name, frames))
    return name
