#!/usr/bin/env python3
"""Randomized session soak of the real programs.

Runs N sessions of donorcheck, each with a random link (pseudo-terminal, socket on
standard input/output, an inherited descriptor, a TCP connection), a caller who sends
hostile bytes, a sysop's terminal or none (that may stop reading or be resized),
watchers (donorwatch attached and killed, raw connections sending junk), broken files
(symbolic links, second names, FIFOs and other users' files among them), and a stop at a
random moment (SIGTERM, SIGHUP, SIGINT, the caller hanging up) or the session's natural
end. Per session it checks: the door ends within a second of the stop, its exit code, no
socket left in the console directory, both terminals' modes as they were, the door's CPU
while it waits, and that nothing was written outside the door's own regular files. Prints a table; exits 1 when a session failed.

  tests/soak/soak.py --bin BUILD_DIR [--bin BUILD_DIR2 ...] [-n N] [--seed S] [--jobs J]

CI runs a short pass (.ci/run: 40 sessions of a fixed seed); a long one on demand, for example
  tests/soak/soak.py --bin build --bin build-asan -n 2000 --jobs 6
(sessions alternate between the builds given; a session that fails prints its seed, and
--seed with -n reruns the same sessions).

Standard library only.
"""
import argparse
import collections
import concurrent.futures
import errno
import fcntl
import os
import pty
import random
import select
import shutil
import signal
import socket
import struct
import sys
import tempfile
import termios
import time
import traceback
import warnings

# The sessions run in threads that fork and exec at once (nothing of the interpreter is
# used in the child between the two): the warning about forking threads does not apply.
warnings.filterwarnings("ignore", category=DeprecationWarning)

STOP_BOUND = 1.0      # a stop request (SIGTERM, SIGHUP, the caller hanging up) ends the door within this
IDLE_CPU_BOUND = 0.10  # share of a core a door may use while it waits, nothing flooding

UNREG = b"\x1b[2J\x1b[33m\xc9\xcd\xcd\xbb\r\n\xba UNREG \xba\r\n\xc8\xcd\xcd\xbc\r\n\x1b[0m"


def crlf(lines):
    return "".join(l + "\r\n" for l in lines).encode("latin-1")


def door_sys(name, level, port="COM1:"):
    lines = [""] * 20
    lines[0] = port
    lines[1:9] = ["19200", "8", "1", "38400", "Y", "Y", "Y", "Y"]
    lines[9] = name
    lines[10:14] = ["Springfield", "555-555-0100", "555-555-0101", "SECRET"]
    lines[14] = str(level)
    lines[15:20] = ["42", "01/01/99", "3600", "60", "GR"]
    return crlf(lines)


# The door's own files (its settings, its list of donors, its log): used only when they
# are regular files of one link, no symbolic link, owned by the door's user, root or the
# directory's owner.
OWN = ["donorcheck.ini", "donors.txt", "donorcheck.log"]
OTHER_USER = 65534  # nobody: the owner of the foreign files (when the soak runs as root)


def write_board(d, rng, broken, bait):
    """Writes the door's files; returns what was broken ("" when nothing) and the files
    that are not the door's own (the bait a link points at, a foreign user's file), which
    no session may change."""
    files = {
        "KELVANE.CFG": crlf(["Example Board", "Alex Example", "DOOR.SYS", "0"]),
        "LEVEL.CFG": b"20\r\n",
        "DOOR.SYS": door_sys(rng.choice(["John Q Public", "J\x81rgen M\x94ller", "X" * 70]),
                             rng.choice([10, 20, 50])),
        "UNREG.ANS": UNREG,
        "donorcheck.ini": b"# the soak's settings\n",
        "donors.txt": b"Nobody Listed\r\n",
    }
    what = ""
    untouchable = [bait]
    if broken:
        victim = rng.choice(list(files) + ["donorcheck.log"])
        how = rng.choice(["missing", "empty", "garbage", "huge", "dir",
                          "symlink", "hard link", "fifo", "foreign owner"])
        if how == "foreign owner" and os.geteuid() != 0:
            how = "symlink"  # only root can give a file to another user
        what = f"{victim} {how}"
        path = os.path.join(d, victim)
        if how == "missing":
            files.pop(victim, None)
        elif how == "empty":
            files[victim] = b""
        elif how == "garbage":
            files[victim] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        elif how == "huge":
            files[victim] = files.get(victim, b"x\r\n") * 2000
        elif how == "dir":
            os.mkdir(path)
            files.pop(victim, None)
        elif how == "symlink":
            os.symlink(bait, path)
            files.pop(victim, None)
        elif how == "hard link":
            os.link(bait, path)
            files.pop(victim, None)
        elif how == "fifo":
            os.mkfifo(path, 0o600)
            files.pop(victim, None)
        else:
            with open(path, "wb") as f:
                f.write(files.pop(victim, b"") + open(bait, "rb").read())
            os.chown(path, OTHER_USER, OTHER_USER)
            untouchable.append(path)
    for name, content in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(content)
    return what, untouchable


def snapshot(paths):
    """What each file holds now (None when it is gone)."""
    out = {}
    for p in paths:
        try:
            with open(p, "rb") as f:
                out[p] = f.read()
        except OSError:
            out[p] = None
    return out


def hostile_bytes(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
    if kind == 1:
        return b"\xff" * rng.randrange(1, 50) + b"\xff\xfa\x18" + b"x" * rng.randrange(200)
    if kind == 2:
        return b"\x1b[" + b"9" * rng.randrange(1, 40) + b"m"
    if kind == 3:
        return b"\x00" * rng.randrange(1, 100)
    if kind == 4:
        return b" "
    return b"\r\n" + b"\x03" * rng.randrange(1, 3)


def set_nonblock(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def modes(fd):
    try:
        return termios.tcgetattr(fd)
    except termios.error:
        return None


class Session:
    def __init__(self, index, seed, bindir, broken_share=0.15):
        self.rng = random.Random(seed)
        self.index, self.seed, self.bindir = index, seed, bindir
        self.broken_share = broken_share
        self.fds = []       # the harness's ends, closed at the end
        self.procs = []     # watchers
        self.problems = []

    def keep(self, fd):
        self.fds.append(fd)
        return fd

    def run(self):
        rng = self.rng
        self.dir = tempfile.mkdtemp(prefix="dc-soak-")
        self.bait_dir = tempfile.mkdtemp(prefix="dc-soak-bait-")
        try:
            return self._run()
        finally:
            for p in self.procs:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
                try:
                    os.waitpid(p, 0)
                except OSError:
                    pass
            for fd in self.fds:
                try:
                    os.close(fd)
                except OSError:
                    pass
            shutil.rmtree(self.dir, ignore_errors=True)
            shutil.rmtree(self.bait_dir, ignore_errors=True)

    def _run(self):
        rng = self.rng
        d = self.dir
        # A file of another account's (a shell's start-up file, say) that a broken file of
        # the door's may point at; if the door ever read it as settings, it would name
        # itself as the log.
        bait = os.path.join(self.bait_dir, "bashrc")
        with open(bait, "wb") as f:
            f.write(f"log = {bait}\nDONORS\n".encode())
        self.broken, untouchable = write_board(d, rng, rng.random() < self.broken_share, bait)
        before_files = snapshot(untouchable)
        before_names = set(os.listdir(d))
        console = os.path.join(d, "console")
        self.link = rng.choice(["pty", "socket", "fd", "tcp"])
        self.sysop = rng.random() < 0.5
        env = {k: v for k, v in os.environ.items() if not k.startswith("DONORCHECK_")}
        env["DONORCHECK_CONSOLE_DIR"] = console
        env["LANG"] = "C.UTF-8"
        env["TERM"] = "xterm"
        pass_fds = []
        listener = None
        caller_pty_slave = None
        if self.link == "pty":
            master, slave = pty.openpty()
            self.caller = self.keep(master)
            stdin = stdout = slave
            caller_pty_slave = slave
        elif self.link == "socket":
            a, b = socket.socketpair()
            self.caller = self.keep(os.dup(a.fileno()))
            a.close()
            stdin = stdout = b.fileno()
            self._child_end = b
        elif self.link == "fd":
            a, b = socket.socketpair()
            self.caller = self.keep(os.dup(a.fileno()))
            a.close()
            self._child_end = b
            stdin = stdout = os.open("/dev/null", os.O_RDWR)
            self.keep(stdin)
            pass_fds = [b.fileno()]
            env["DONORCHECK_PORTS"] = f"*=fd:{b.fileno()}"
        else:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            env["DONORCHECK_PORTS"] = f"*=tcp:127.0.0.1:{listener.getsockname()[1]}"
            stdin = stdout = os.open("/dev/null", os.O_RDWR)
            self.keep(stdin)
            self.caller = None
        sysop_master = sysop_slave = None
        if self.sysop:
            sysop_master, sysop_slave = pty.openpty()
            self.keep(sysop_master)
            fcntl.ioctl(sysop_master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.sysop_master = sysop_master
        before_sysop = modes(sysop_slave) if sysop_slave is not None else None
        before_caller = modes(caller_pty_slave) if caller_pty_slave is not None else None
        err_r, err_w = os.pipe()
        self.keep(err_r)
        set_nonblock(err_r)

        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                if sysop_slave is not None:
                    fcntl.ioctl(sysop_slave, termios.TIOCSCTTY, 0)
                elif caller_pty_slave is not None:
                    # A board makes a node's terminal the door's controlling terminal.
                    fcntl.ioctl(caller_pty_slave, termios.TIOCSCTTY, 0)
                os.dup2(stdin, 0)
                os.dup2(stdout, 1)
                os.dup2(err_w, 2)
                keepfd = set([0, 1, 2] + pass_fds)
                for fd in pass_fds:
                    os.set_inheritable(fd, True)
                os.closerange(3, min(pass_fds) if pass_fds else 1024)
                if pass_fds:
                    os.closerange(max(pass_fds) + 1, 1024)
                for s in (signal.SIGPIPE, signal.SIGINT):
                    signal.signal(s, signal.SIG_DFL)
                os.chdir(d)
                os.execve(os.path.join(self.bindir, "donorcheck"), ["donorcheck", "/D" + d], env)
            except BaseException:
                os._exit(127)
        self.pid = pid
        os.close(err_w)
        if sysop_slave is not None:
            os.close(sysop_slave)
        if self.link in ("socket", "fd"):
            self._child_end.close()
        elif self.link == "pty":
            pass  # the slave stays open here to read its modes at the end
        if listener is not None:
            listener.settimeout(5)
            try:
                conn, _ = listener.accept()
                self.caller = self.keep(os.dup(conn.fileno()))
                conn.close()
            except OSError:
                self.caller = None
            listener.close()
        if self.caller is not None:
            set_nonblock(self.caller)
        if sysop_master is not None:
            set_nonblock(sysop_master)

        caller_reads = rng.random() < 0.85
        sysop_reads = rng.random() < 0.7
        self.caller_out = bytearray()
        self.err = bytearray()

        def pump(seconds):
            end = time.monotonic() + seconds
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return
                fds = [err_r]
                if self.caller is not None and caller_reads:
                    fds.append(self.caller)
                if sysop_master is not None and sysop_reads:
                    fds.append(sysop_master)
                try:
                    r, _, _ = select.select(fds, [], [], min(left, 0.02))
                except InterruptedError:
                    continue
                for fd in r:
                    try:
                        data = os.read(fd, 65536)
                    except OSError:
                        data = b""
                    if fd == err_r:
                        self.err += data
                    elif fd == self.caller:
                        self.caller_out += data

        def send_caller(data):
            if self.caller is None:
                return
            try:
                os.write(self.caller, data)
            except OSError:
                pass

        # Watchers: donorwatch attached on a terminal of its own, raw connections.
        self.watchers = []
        raw = []
        sock_path = os.path.join(console, "node1.sock")
        pump(rng.uniform(0.05, 0.4))
        # CPU while it waits, before anything floods it.
        quiet = self.caller is not None and not self.broken and rng.random() < 0.3
        if quiet:
            c0 = cpu_seconds(pid)
            t0 = time.monotonic()
            pump(0.5)
            c1 = cpu_seconds(pid)
            if c0 is not None and c1 is not None:
                share = (c1 - c0) / (time.monotonic() - t0)
                self.idle_cpu = share
                if share > IDLE_CPU_BOUND:
                    self.problems.append(f"CPU {share:.2f} of a core while waiting")
        n_watch = rng.choice([0, 0, 1, 1, 2, 3])
        for _ in range(n_watch):
            kind = rng.choice(["donorwatch", "junk", "nul", "connect-loop"])
            if kind == "donorwatch":
                wm, ws = pty.openpty()
                fcntl.ioctl(wm, termios.TIOCSWINSZ, struct.pack("HHHH", rng.choice([25, 26, 40]), 80, 0, 0))
                wp = os.fork()
                if wp == 0:
                    try:
                        os.setsid()
                        fcntl.ioctl(ws, termios.TIOCSCTTY, 0)
                        os.dup2(ws, 0)
                        os.dup2(ws, 1)
                        os.dup2(ws, 2)
                        os.closerange(3, 1024)
                        os.execve(os.path.join(self.bindir, "donorwatch"), ["donorwatch", "1"],
                                  {"DONORCHECK_CONSOLE_DIR": console, "LANG": "C.UTF-8", "TERM": "xterm",
                                   "PATH": "/usr/bin:/bin"})
                    except BaseException:
                        os._exit(127)
                os.close(ws)
                self.keep(wm)
                set_nonblock(wm)
                self.procs.append(wp)
                self.watchers.append((wp, wm))
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(sock_path)
                    s.send(b"\x01" + rng.choice([b"A", b"L", b"Z"]))
                except OSError:
                    s.close()
                    continue
                raw.append((kind, s))

        # The session: hostile bytes, watcher traffic, terminal changes, then a stop.
        stop_at = time.monotonic() + rng.uniform(0.1, 2.0)
        natural = rng.random() < 0.15 and self.caller is not None
        while time.monotonic() < stop_at:
            if self.caller is not None and rng.random() < 0.3:
                send_caller(b" " if natural else hostile_bytes(rng))
            for kind, s in raw:
                try:
                    if kind == "junk":
                        s.send(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
                    elif kind == "nul":
                        s.send(b"K\x02\x00\x00\x00" * 200)
                    else:
                        s.close()
                        s2 = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        s2.setblocking(False)
                        try:
                            s2.connect(sock_path)
                        except OSError:
                            pass
                        s2.close()
                except OSError:
                    pass
            for wp, wm in self.watchers:
                if rng.random() < 0.1:
                    try:
                        os.write(wm, rng.choice([b"x", b"\x1bc", b"\x1b[A", b"\x00\x00"]))
                    except OSError:
                        pass
                try:
                    os.read(wm, 65536)
                except OSError:
                    pass
            if sysop_master is not None and rng.random() < 0.05:
                rows, cols = rng.choice([(25, 80), (24, 80), (50, 132), (10, 40)])
                fcntl.ioctl(sysop_master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            if self.watchers and rng.random() < 0.03:
                wp, wm = self.watchers.pop(rng.randrange(len(self.watchers)))
                os.kill(wp, rng.choice([signal.SIGKILL, signal.SIGTERM, signal.SIGHUP]))
            pump(0.02)
            if self._ended():
                break
        for kind, s in raw:
            s.close()

        # The stop.
        self.stop = "natural" if natural else rng.choice(["SIGTERM", "SIGHUP", "SIGINT", "hang-up"])
        t_stop = time.monotonic()
        if not self._ended():
            if self.stop == "natural":
                for _ in range(20):
                    send_caller(b" ")
                    pump(0.1)
                    if self._ended():
                        break
                t_stop = time.monotonic()
                if not self._ended():
                    self.stop = "SIGTERM after natural"
                    os.kill(pid, signal.SIGTERM)
            elif self.stop == "hang-up":
                if self.caller is not None:
                    os.close(self.caller)
                    self.fds.remove(self.caller)
                    self.caller = None
                else:
                    os.kill(pid, signal.SIGHUP)
            else:
                os.kill(pid, getattr(signal, self.stop))
        status = None
        deadline = t_stop + 5
        while time.monotonic() < deadline:
            if self._ended():
                break
            pump(0.005)
        status = self.status
        self.seconds = time.monotonic() - t_stop
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            self.problems.append("did not end within 5 s of the stop")
            self.code = "hung"
            self.seconds = float("inf")
        else:
            if os.WIFSIGNALED(status):
                self.code = "sig" + str(os.WTERMSIG(status))
                self.problems.append(f"killed by signal {os.WTERMSIG(status)}")
            else:
                self.code = os.WEXITSTATUS(status)
                # 255: a break (SIGINT, a watcher's Ctrl-C, a caller's bytes never are);
                # a broken file ends the door with its runtime error's code.
                allowed = {0, 1, 255} if self.stop != "natural" else {0, 1}
                if self.code not in allowed and not self.broken:
                    self.problems.append(f"exit code {self.code}: " +
                                         self.err.decode("utf-8", "replace")[-200:].strip())
            # SIGINT is the sysop's Ctrl-C (a break the door meets at its next look), not a
            # stop request: it is bounded by the 5 s above only.
            if self.seconds > STOP_BOUND and self.stop in ("SIGTERM", "SIGHUP", "hang-up"):
                self.problems.append(f"ended {self.seconds:.2f} s after the stop")
        pump(0.02)
        if b"Sanitizer" in self.err or b"runtime error:" in self.err:
            self.problems.append("sanitizer report: " + self.err.decode("utf-8", "replace")[-300:])
        # Nothing written outside the door's own regular files: the bait and any foreign
        # file as they were, no new name in the directory but the log and the console's.
        self.wrote_outside = []
        for p, content in snapshot(untouchable).items():
            if content != before_files[p]:
                self.wrote_outside.append(p)
        for n in set(os.listdir(d)) - before_names - {"donorcheck.log", "console"}:
            self.wrote_outside.append(os.path.join(d, n))
        if self.wrote_outside:
            self.problems.append("written outside the door's own regular files: " +
                                 ", ".join(self.wrote_outside))
        # Leftovers.
        if os.path.isdir(console):
            left = [n for n in os.listdir(console) if n.endswith(".sock")]
            if left:
                self.problems.append("sockets left: " + ",".join(left))
        if sysop_master is not None and before_sysop is not None:
            # The door's side has closed; the modes are read through the master.
            after = modes(sysop_master)
            if after is not None and after[3] != before_sysop[3]:
                if not (after[3] & termios.ICANON) and (before_sysop[3] & termios.ICANON):
                    self.problems.append("sysop's terminal left raw")
        if caller_pty_slave is not None and before_caller is not None:
            after = modes(caller_pty_slave)
            os.close(caller_pty_slave)
            if after is not None and after[3] != before_caller[3] and after[0] == before_caller[0]:
                self.problems.append("caller's terminal modes not restored")
            elif after is not None and (after[3] & termios.ICANON) != (before_caller[3] & termios.ICANON):
                self.problems.append("caller's terminal left raw")
        for wp, wm in self.watchers:
            # An attached donorwatch learns the end and gives its terminal back.
            end = time.monotonic() + 3
            done = False
            while time.monotonic() < end:
                try:
                    os.read(wm, 65536)
                except OSError:
                    pass
                got, st = os.waitpid(wp, os.WNOHANG)
                if got:
                    done = True
                    self.procs.remove(wp)
                    break
                time.sleep(0.01)
            if not done:
                self.problems.append("donorwatch still running 3 s after the door ended")
        return self

    status = None

    def _ended(self):
        if self.status is not None:
            return True
        got, st = os.waitpid(self.pid, os.WNOHANG)
        if got:
            self.status = st
            return True
        return False


def run_one(args):
    index, seed, bindir, broken_share = args
    s = Session(index, seed, bindir, broken_share)
    try:
        s.run()
    except Exception:
        s.problems.append("harness error: " + traceback.format_exc(limit=3))
        s.code = "?"
        s.seconds = float("nan")
        s.stop = getattr(s, "stop", "?")
        s.link = getattr(s, "link", "?")
    return {
        "index": index, "seed": seed, "bin": bindir, "link": getattr(s, "link", "?"),
        "sysop": getattr(s, "sysop", False), "stop": getattr(s, "stop", "?"),
        "code": getattr(s, "code", "?"), "seconds": getattr(s, "seconds", float("nan")),
        "watchers": len(getattr(s, "watchers", [])), "broken": getattr(s, "broken", ""),
        "idle_cpu": getattr(s, "idle_cpu", None), "problems": s.problems,
        "wrote_outside": getattr(s, "wrote_outside", None),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", action="append", required=True,
                    help="a build directory holding donorcheck and donorwatch (repeatable)")
    ap.add_argument("-n", type=int, default=100, help="sessions (default 100)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    ap.add_argument("--broken", type=float, default=0.15,
                    help="share of the sessions with a broken file (default 0.15)")
    ap.add_argument("--session", type=int, default=None,
                    help="run the one session of this seed (as a FAIL line names it) and show it")
    a = ap.parse_args()
    if a.session is not None:
        r = run_one((0, a.session, os.path.abspath(a.bin[0]), a.broken))
        for k, v in r.items():
            print(f"{k}: {v}")
        return 1 if r["problems"] else 0
    seed = a.seed if a.seed is not None else int(time.time())
    master = random.Random(seed)
    bins = [os.path.abspath(b) for b in a.bin]
    work = [(i, master.randrange(1 << 30), bins[i % len(bins)], a.broken) for i in range(a.n)]
    started = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        for r in ex.map(run_one, work):
            results.append(r)
    table = collections.OrderedDict()
    for r in results:
        key = (os.path.basename(os.path.normpath(r["bin"])), r["link"], "sysop tty" if r["sysop"] else "no tty",
               r["stop"])
        t = table.setdefault(key, {"n": 0, "fail": 0, "max": 0.0, "codes": collections.Counter()})
        t["n"] += 1
        t["fail"] += bool(r["problems"])
        if r["seconds"] == r["seconds"] and r["stop"] != "natural":
            t["max"] = max(t["max"], r["seconds"])
        t["codes"][str(r["code"])] += 1
    print(f"soak: {len(results)} sessions, seed {seed}, {time.monotonic() - started:.0f} s")
    print(f"{'build':<12} {'link':<7} {'terminal':<10} {'stop':<22} {'runs':>5} {'fail':>5} {'max end s':>10}  exit codes")
    for key in sorted(table):
        t = table[key]
        codes = " ".join(f"{c}:{n}" for c, n in sorted(t["codes"].items()))
        print(f"{key[0]:<12} {key[1]:<7} {key[2]:<10} {key[3]:<22} {t['n']:>5} {t['fail']:>5} {t['max']:>10.3f}  {codes}")
    idle = [r["idle_cpu"] for r in results if r["idle_cpu"] is not None]
    if idle:
        print(f"CPU while waiting: {len(idle)} samples, max {max(idle):.3f} of a core")
    ends = sorted(r["seconds"] for r in results
                  if r["stop"] in ("SIGTERM", "SIGHUP", "hang-up") and r["seconds"] == r["seconds"])
    if ends:
        print(f"end after a stop request ({len(ends)}): median {ends[len(ends) // 2] * 1000:.0f} ms, "
              f"p99 {ends[int(len(ends) * 0.99) - 1 if len(ends) > 1 else 0] * 1000:.0f} ms, max {ends[-1] * 1000:.0f} ms")
    checked = [r for r in results if r["wrote_outside"] is not None]
    outside = [r for r in checked if r["wrote_outside"]]
    own_broken = sum(1 for r in results if r["broken"].split(" ")[0] in OWN)
    print(f"written outside the door's own regular files: {'nothing' if not outside else len(outside)}"
          f" in {len(checked)} sessions ({own_broken} with one of the door's own files broken)")
    failed = [r for r in results if r["problems"]]
    for r in failed[:30]:
        print(f"FAIL session {r['index']} (--session {r['seed']}, {r['bin']}, {r['link']}, "
              f"{'sysop tty' if r['sysop'] else 'no tty'}, stop {r['stop']}"
              f"{', broken ' + r['broken'] if r['broken'] else ''}): " + "; ".join(r["problems"]))
    print(f"{len(failed)} of {len(results)} sessions failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
