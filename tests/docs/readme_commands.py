#!/usr/bin/env python3
"""The README's install, "try it" and uninstall commands, run as a sysop would type them,
taken from the README itself: the build and `cmake --install`, the local run in a copy of
the demo, the door over telnet from the inetd wrapper, in a door directory made from the
demo and the sample DOOR.SYS, and the removal of what the install wrote. What only a sysop's own machine has is put in a scratch
directory: the install prefix, the home directory, /srv/door, the port (a free loopback
one); `sudo` is left out (CI runs as root, a developer owns the scratch directory).
Exit status 1 names the step that failed. Usage: readme_commands.py [SOURCE_DIR]"""
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", ".."))


class Failed(Exception):
    pass


def section(text, heading):
    """The README's text from a heading to the next heading of any level."""
    at = text.find("\n" + heading + "\n")
    if at < 0:
        raise Failed(f"README has no section {heading!r}")
    rest = text[at + len(heading) + 2:]
    end = re.search(r"^#{2,3} ", rest, re.M)
    return rest[:end.start()] if end else rest


def blocks(text):
    """Its code blocks: lines indented 4 spaces or more (8 inside a list item), blank lines
    inside kept, each as a list of lines without the block's indent."""
    found, current, indent = [], [], 0
    for line in text.split("\n"):
        lead = len(line) - len(line.lstrip(" "))
        if line.strip() and lead >= 4 and (not current or lead >= indent):
            if not current:
                indent = lead
            current.append(line[indent:])
        elif not line.strip() and current:
            current.append("")
        elif current:
            found.append(trim(current))
            current = []
    if current:
        found.append(trim(current))
    return found


def trim(lines):
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def block_with(all_blocks, needle):
    for b in all_blocks:
        if any(needle in line for line in b):
            return b
    raise Failed(f"README has no command block with {needle!r}")


class Scratch:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="donorcheck-readme.")
        self.prefix = os.path.join(self.root, "prefix")
        self.home = os.path.join(self.root, "home")
        self.srv = os.path.join(self.root, "srv")
        os.makedirs(self.home)

    def local(self, command):
        """A README command with the sysop's places moved into the scratch directory."""
        c = re.sub(r"^sudo ", "", command)
        c = re.sub(r"(&& |; )sudo ", r"\1", c)
        c = c.replace("build-release", os.path.join(self.root, "build-release"))
        c = c.replace("/usr/local/sbin", os.path.join(self.prefix, "sbin"))
        c = c.replace("/usr/local", self.prefix)
        c = c.replace("/usr/share", os.path.join(self.prefix, "share"))
        c = c.replace("/usr/bin", os.path.join(self.prefix, "bin"))
        c = c.replace("/srv", self.srv)
        c = re.sub(r"~/", self.home + "/", c)
        return c

    def env(self):
        env = dict(os.environ, HOME=self.home, TERM="xterm",
                   PATH=os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"])
        if os.environ.get("DOOR_JOBS"):  # the build's jobs, as scripts/test takes them
            env["CMAKE_BUILD_PARALLEL_LEVEL"] = os.environ["DOOR_JOBS"]
        for name in [n for n in env if n.startswith("DONORCHECK_")]:
            del env[name]  # the README's commands set what they need
        return env


def run(scratch, command, cwd):
    local = scratch.local(command)
    print("$ " + local, flush=True)
    done = subprocess.run(["sh", "-ec", local], cwd=cwd, env=scratch.env(),
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise Failed(f"{command!r} exited with {done.returncode}")


def install(scratch, readme):
    for command in block_with(blocks(section(readme, "## Installing")), "cmake --install"):
        if command.strip():
            run(scratch, command, SOURCE)
    for program in ("donorcheck", "donorsetup", "donorwatch"):
        if not os.access(os.path.join(scratch.prefix, "bin", program), os.X_OK):
            raise Failed(f"cmake --install left no bin/{program}")


class Reader:
    """Reads what a door sends until a text shows, telnet commands and terminal control
    sequences taken out (the door's rainbow text colours each letter)."""

    def __init__(self, read):
        self.read = read
        self.raw = b""
        self.seen = ""

    def wait(self, text, seconds=40):
        deadline = time.monotonic() + seconds
        while text not in self.seen:
            left = deadline - time.monotonic()
            data = self.read(left) if left > 0 else None
            if not data:
                raise Failed(f"{text!r} never came; the door sent:\n{self.seen[-2000:]}")
            self.raw += data
            shown = re.sub(rb"\xff[\xfb-\xfe].|\xff\xfa.*?\xff\xf0|\xff[\xf0-\xfa]", b"",
                           self.raw, flags=re.S)
            shown = re.sub(rb"\x1b\[[0-9;?]*[@-~]", b"", shown)
            self.seen = shown.decode("utf-8", "replace")


class Screen:
    """The sysop's screen as the door draws it: only its changed cells, each reached by a
    cursor position (ESC [ row ; col H), so a word's unchanged letters or blanks are not
    sent again and the screen, not the stream, must be read."""

    def __init__(self, read):
        self.read = read
        self.raw = b""
        self.rows = [[" "] * 80 for _ in range(25)]

    def text(self):
        return "\n".join("".join(row) for row in self.rows)

    def draw(self):
        self.rows = [[" "] * 80 for _ in range(25)]
        x = y = 0
        shown = self.raw.decode("utf-8", "replace")
        for m in re.finditer(r"\x1b\[([0-9;?]*)([@-~])|\x1b[^\[]|([^\x1b])", shown, re.S):
            if m.group(3) is not None:
                c = m.group(3)
                if c == "\r":
                    x = 0
                elif c == "\n":
                    y = min(y + 1, 24)
                elif c >= " " and 0 <= y < 25 and 0 <= x < 80:
                    self.rows[y][x] = c
                    x += 1
            elif m.group(2) == "H":
                parts = (m.group(1) or "").split(";")
                y = (int(parts[0]) if parts[0] else 1) - 1
                x = (int(parts[1]) if len(parts) > 1 and parts[1] else 1) - 1
            elif m.group(2) == "J" and m.group(1) == "2":
                self.rows = [[" "] * 80 for _ in range(25)]

    def wait(self, text, seconds=40):
        deadline = time.monotonic() + seconds
        while text not in self.text():
            left = deadline - time.monotonic()
            data = self.read(left) if left > 0 else None
            if not data:
                raise Failed(f"{text!r} never showed; the screen was:\n{self.text()}")
            self.raw += data
            self.draw()


def try_locally(scratch, readme):
    trying = section(readme, "## Trying it")
    command = block_with(blocks(trying), "donorcheck /L")[0]
    local = scratch.local(command)
    print("$ " + local, flush=True)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(scratch.home)
        os.execve("/bin/sh", ["sh", "-ec", local], scratch.env())

    def read(left):
        r, _, _ = select.select([fd], [], [], left)
        try:
            return os.read(fd, 65536) if r else None
        except OSError:
            return None

    door = Screen(read)
    door.wait("Enter your name")
    os.write(fd, b"\r")  # Enter alone: the sysop's name
    door.wait("Press A Key!")
    os.write(fd, b"x")
    door.wait("Please Register")
    os.write(fd, b"x")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failed(f"the local run ended with {os.waitstatus_to_exitcode(status)}")


def try_over_telnet(scratch, readme):
    trying = section(readme, "## Trying it")
    all_blocks = blocks(trying)
    for command in block_with(all_blocks, "mkdir -p /srv/door"):
        run(scratch, command, scratch.home)
    # The inetd recipe: the wrapper as written, started on each accepted connection with
    # the socket as its standard input and output, as inetd's "nowait" does.
    wrapper_block = block_with(all_blocks, "#!/bin/sh")
    name = wrapper_block[0].lstrip("# ").split(" ")[0]
    start = next(i for i, line in enumerate(wrapper_block) if line.startswith("#!"))
    body = []
    for line in wrapper_block[start:]:
        if not line.strip():
            break
        body.append(scratch.local(line))
    wrapper = scratch.local(name)
    os.makedirs(os.path.dirname(wrapper), exist_ok=True)
    with open(wrapper, "w") as f:
        f.write("\n".join(body) + "\n")
    os.chmod(wrapper, 0o755)
    inetd = block_with(all_blocks, "stream tcp nowait")[-1].split()
    if scratch.local(inetd[5]) != wrapper:
        raise Failed(f"inetd.conf runs {inetd[5]}, not the wrapper {name}")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))  # the README's 2323 may be taken here
    listener.listen(1)
    port = listener.getsockname()[1]
    print(f"# inetd on 127.0.0.1:{port} running {wrapper}", flush=True)
    client = socket.create_connection(("127.0.0.1", port))
    conn, _ = listener.accept()
    listener.close()
    door = subprocess.Popen([wrapper], stdin=conn, stdout=conn, stderr=subprocess.PIPE,
                            env=scratch.env(), cwd="/")
    conn.close()

    def read(left):
        client.settimeout(left)
        try:
            return client.recv(65536)
        except (socket.timeout, OSError):
            return None

    caller = Reader(read)
    caller.wait("Press A Key!")
    client.sendall(b"x")
    caller.wait("Please Register...Press A Key To Goto BBS")
    client.sendall(b"x")
    code = door.wait(timeout=10)
    client.close()
    if code != 0:
        raise Failed(f"the door over telnet ended with {code}: {door.stderr.read().decode()}")
    log = os.path.join(scratch.srv, "door", "donorcheck.log")
    with open(log) as f:
        if "session end" not in f.read():
            raise Failed(f"{log} has no session end line")


def uninstall(scratch, readme):
    for command in block_with(blocks(section(readme, "## Installing")), "install_manifest"):
        if command.strip():
            run(scratch, command, SOURCE)
    left = [os.path.join(scratch.prefix, p) for p in
            ("bin/donorcheck", "bin/donorsetup", "bin/donorwatch", "share/doc/donorcheck",
             "share/man/man1/donorcheck.1.gz", "share/man/man1/donorwatch.1.gz",
             "share/man/man1/donorsetup.1.gz", "share/lintian/overrides/donorcheck")]
    left = [p for p in left if os.path.lexists(p)]
    if left:
        raise Failed("the uninstall left " + ", ".join(left))


def main():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    scratch = Scratch()
    steps = [("install", install), ("try it locally", try_locally),
             ("try it over telnet", try_over_telnet), ("uninstall", uninstall)]
    passed = failed = 0
    try:
        for name, step in steps:
            print(f"== README: {name}", flush=True)
            try:
                step(scratch, readme)
                passed += 1
            except Failed as e:
                print(f"README: {name}: {e}", flush=True)
                failed += 1
                if name == "install":
                    break
    finally:
        shutil.rmtree(scratch.root, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed != len(steps) else 0


if __name__ == "__main__":
    sys.exit(main())
