"""The box's processes and messages: which processes are the box's (by the state folder in
their environment), ending them, starting them with their logs, and the box's message
channels."""
import errno
import itertools
import os
import signal
import socket
import subprocess
import time
import urllib.parse
from typing import Mapping, Optional, Sequence

from boxstate import BoxError, write


# -- messages ---------------------------------------------------------------------------------------
def parse_message(text: str) -> dict[str, str]:
    """{key: value} of a message, its values decoded once."""
    fields = {}
    for part in text.split("&"):
        k, eq, v = part.partition("=")
        if eq and k not in fields:
            fields[k] = urllib.parse.unquote(v)
    return fields


def ipc_call(ipc_dir: str, channel: str, message: str, timeout: Optional[float]) -> Optional[str]:
    """Sends a message to a channel; with a timeout, waits that long for the reply on a private
    channel of its own (the message's "from") and returns it, else None."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    own = None
    try:
        if timeout is not None:
            own = "box-%d-%d" % (os.getpid(), next(_calls))
            own_path = os.path.join(ipc_dir, own)
            try:
                os.unlink(own_path)
            except OSError:
                pass
            s.bind(own_path)
            message = message.replace("&from=", "&_from=") + "&from=" + own
        try:
            s.sendto(message.encode(), os.path.join(ipc_dir, channel))
        except OSError:
            return None
        if timeout is None:
            return None
        s.settimeout(timeout)
        try:
            data = s.recv(4096)
        except OSError:
            return None
        return data.split(b"\0", 1)[0].decode(errors="replace")
    finally:
        s.close()
        if own:
            try:
                os.unlink(os.path.join(ipc_dir, own))
            except OSError:
                pass


_calls = itertools.count(1)  # numbers the private reply channels of this process


# -- small process helpers -----------------------------------------------------------------------
def is_ours(pid: int, state: str) -> Optional[bool]:
    """True when the process carries this box's state in its environment. A process that is
    exec'ing shows an empty environment for a moment, so an empty read is read again."""
    want = ("VELA_BOX_STATE=" + state).encode()
    for attempt in range(5):
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = f.read()
        except OSError as e:
            # Not ours to read (another user's), or without a memory (a kernel thread): not the
            # box's; gone: nothing to tell.
            return False if e.errno in (errno.EACCES, errno.EPERM, errno.ESRCH) and os.path.exists(
                "/proc/%d" % pid) else None
        if env:
            return want in env.split(b"\0")
        # No environment at all: a kernel thread (never ours), a zombie (nothing to tell), or
        # a process in the middle of an exec (read again).
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            return None
        if int(fields[6]) & 0x00200000:  # PF_KTHREAD
            return False
        if fields[0] in ("Z", "X"):
            return None
        time.sleep(0.01)
    return None


def zombie(pid: int) -> bool:
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return False


def pids_of(state: str, others: Optional[set[int]] = None) -> list[int]:
    """The pids of the box's processes. A process found not to be the box's never becomes one
    (the box's processes inherit its environment from their start), so a caller that looks
    often (the init, twice a second, among hundreds of other processes) passes a set `others`
    that keeps them, and they are not read again while their pids live."""
    me = os.getpid()
    live = {int(p) for p in os.listdir("/proc") if p.isdigit()}
    if others is None:
        others = set()
    others &= live
    found = []
    for pid in sorted(live - others - {me}):
        ours = is_ours(pid, state)
        if ours:
            found.append(pid)
        elif ours is not None:
            others.add(pid)
    return found



def lock_holders(path: str) -> list[str]:
    """The pids and programs of the processes that have `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path for fd in fds):
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    found.append("%s %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")[:80]))
        except OSError:
            pass
    return found


def kill(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def end_processes(state: str) -> int:
    """Ends every process of the box in `state` (SIGTERM, then SIGKILL; a stopped process is
    continued so that it acts on SIGTERM); returns how many there were."""
    procs = set(pids_of(state))
    if not procs:
        return 0
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids_of(state):
            kill(pid, sig)
            kill(pid, signal.SIGCONT)
            procs.add(pid)
        deadline = time.monotonic() + 5
        while pids_of(state) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not pids_of(state):
            break
    return len(procs)


def spawn(argv: Sequence[str], env: Mapping[str, str], log: str, pidfile: str, session: bool = True,
          pass_fds: Sequence[int] = ()) -> subprocess.Popen:
    with open(log, "ab") as out:
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=session, pass_fds=pass_fds)
    write(pidfile, "%d\n" % p.pid)
    return p


def run(argv: Sequence[str], what: str) -> None:
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise BoxError("%s failed: %s" % (what, ((r.stderr or r.stdout).strip().splitlines() or ["?"])[-1]))
