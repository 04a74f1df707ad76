"""The box's state folder and its fixed values: the layout's constants, the services and
faults, errors, and the files written whole (the health file among them)."""
import os
import subprocess
import socket
import time
from typing import Any, Iterable, Optional

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(SRC, "sim", "box")
DEFAULT_SERIAL = "VO01-0000012345"
DAEMON_MEMNOW = 115  # remoted's and ptrsim's registration: limits at 115% of their size then
SOCKET_PATH_MAX = 107  # a Unix socket's path, in bytes, without its terminating zero
SAP = "239.255.0.1:4000"
SESSIONS_OFFSET = 3  # the box's offset in the Serials carousel, fixed at provisioning
READY_TIMEOUT = 180  # seconds for the whole start-up, boot included
WATCHED = ("remoted", "ptrsim")  # the daemons wardend watches
DAEMONS = ("wardend",) + WATCHED
# Every long-running process of the box, in the order the box starts them. The head-end and its
# web server are the operator's, outside the box, but the init keeps them running too.
SERVICES = ("headend", "headend-www", "kernelhost", "wardend", "inputview", "remoted", "ptrsim",
            "lighttpd")
SOFTWARE = {"apps/portal.bin": "portal.bin", "skin.css": "skin.css"}
# The head-end's faults, each showing one failure path of a boot (box.sh up --headend-fault).
HEADEND_FAULTS = {
    "silent": "a head-end that announces nothing",
    "no-serials": "the Serials carousel unannounced: the box boots over HTTP",
    "http-down": "no Serials carousel and no web server",
    "wrong-md5": "the configuration's announced MD5 is wrong",
    "update-midway": "the configuration's version changes during its download",
    "no-software-sdp": "a listed software file is not announced",
}
# How long a registered daemon that wardend gave up on (its slot freed while its process stays)
# may take to end on wardend's SIGTERM before the init kills it for sure.
GIVE_UP_GRACE = 2.0
START_WAIT = 15.0  # seconds a started daemon has to become ready (registered, socket bound)
WARDEND_MISSES = 3  # unanswered queries in a row that make wardend hung


class BoxError(Exception):
    pass


def known_objects() -> list[str]:
    return ["serials", "sessions:%d" % SESSIONS_OFFSET, "config"] + sorted(SOFTWARE)


def check_versions(versions: Iterable[str]) -> None:
    """OBJECT=N texts, checked before anything is saved or started."""
    for v in versions:
        name, eq, num = v.partition("=")
        if not eq or not num.isdigit():
            raise BoxError("--version %s: expected OBJECT=N with N a number" % v)
        if name not in known_objects():
            hint = ""
            for full, base in SOFTWARE.items():
                if name == base:
                    hint = " (did you mean %s?)" % full
            raise BoxError("--version %s: no object %s%s; the head-end's objects are: %s"
                           % (v, name, hint, " ".join(known_objects())))


def write(path: str, text: str) -> None:
    """Writes a file whole or not at all (a temporary file renamed over it)."""
    tmp = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_health(box: Any, health: dict[str, tuple[Optional[int], str]], problem: str,
                 last: Optional[tuple[float, list[str]]] = None) -> tuple[float, list[str]]:
    """The init's look at the box, for status, key and the console. Written when it changed
    since `last` (what an earlier call returned), and every few seconds in any case: its time
    tells readers that the init still looks. Returns what to pass as `last` next time."""
    lines = []
    for name, (pid, state) in health.items():
        lines.append("%s %d %s" % (name, pid or 0, state))
    if problem:
        lines.append("problem " + problem)
    now = time.time()
    if last and last[1] == lines and now - last[0] < HEALTH_REFRESH:
        return last
    write(os.path.join(box.run, "health"), "\n".join(["time %.3f" % now] + lines) + "\n")
    return now, lines


HEALTH_REFRESH = 3  # seconds; readers call an init silent for 10 s stale


def last_line(path: str) -> str:
    try:
        with open(path, errors="replace") as f:
            lines = [l.strip() for l in f if l.strip()]
        return lines[-1] if lines else "(nothing logged)"
    except OSError:
        return "(no log)"


def file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_from(path: str, offset: int) -> str:
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def lighttpd_str(text: str) -> str:
    """A string of lighttpd's configuration language: quoted, its quotes escaped. lighttpd reads
    a backslash as itself except before a quote, so a backslash there has no spelling."""
    if '\\"' in text or text.endswith("\\"):
        raise BoxError("lighttpd cannot be given a path with a backslash before a quote or at its end: %s"
                       % text)
    return '"%s"' % text.replace('"', '\\"')


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StateFolder:
    """A box's state folder: its layout (the paths of its parts), the build its programs come
    from, the environment its programs run in, and the state files read back."""

    def __init__(self, state: str, build: Optional[str] = None) -> None:
        self.state = os.path.realpath(state)
        # The build a box runs is the one it was brought up with, so that status, keys and the
        # screen of a running box use its own programs.
        self.build = os.path.abspath(build or os.environ.get("VELA_BOX_BUILD")
                                     or self.read("run", "build")
                                     or os.path.join(SRC, "build", "release"))
        self.sim = os.path.join(self.build, "bin")
        self.root = os.path.join(self.state, "root")  # VELA_ROOT
        self.ipc = os.path.join(self.state, "ipc")  # VELA_IPC_DIR
        self.hw = os.path.join(self.state, "hw")  # hwsim's state
        self.headend = os.path.join(self.state, "headend")
        self.logs = os.path.join(self.state, "logs")
        self.run = os.path.join(self.state, "run")
        self.others: set[int] = set()  # pids of processes found not to be the box's (see pids_of)
        # IR timings made by this object, irencode's output by its arguments (see
        # boxkeys.new_press and irinput.timings): a console presses the same keys often.
        self.ir_timings: dict[tuple, str] = {}

    def env(self) -> dict[str, str]:
        e = dict(os.environ)
        e.update(VELA_ROOT=self.root, VELA_IPC_DIR=self.ipc, BOX_HW=self.hw, BOX_SIM=self.sim,
                 BOX_RUN=self.run, BOX_LOGS=self.logs, BOX_SAP=SAP, VELA_BOX_STATE=self.state,
                 BOX_UNICAST="127.0.0.1")
        tick = self.read("run", "tick")
        if tick:
            e["VELA_WARDEND_TICK_MS"] = tick
        e["PATH"] = os.path.join(self.root, "bin") + os.pathsep + e.get("PATH", "")
        return e

    def hwsim(self, *args: str, check: bool = True, capture: bool = False,
              **kw: Any) -> subprocess.CompletedProcess:
        argv = [os.path.join(self.sim, "hwsim"), "--state", self.hw] + list(args)
        r = subprocess.run(argv, env=self.env(), stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, **kw)
        if check and r.returncode != 0:
            raise BoxError("hwsim %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r

    def read(self, *parts: str, default: str = "") -> str:
        try:
            with open(os.path.join(self.state, *parts)) as f:
                return f.read().strip()
        except (OSError, UnicodeDecodeError):
            return default
