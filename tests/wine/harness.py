"""Runs Windows test programs under Wine in private, throw-away prefixes.

See README.md in this folder. Python standard library only.
"""

import atexit
import functools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path, PureWindowsPath

REPO_ROOT = Path(__file__).resolve().parents[2]

# debughost's own exit codes; a child must not use them.
EXIT_TIMEOUT = 124
EXIT_HOST_FAILURE = 125

# The low COM numbers' dosdevices links are rewritten at each server start.
FIRST_FREE_COM = 5


def windows_build_dir():
    return Path(os.environ.get("KORVO_WINDOWS_BUILD") or REPO_ROOT / "build" / "windows")


def native_build_dir():
    return Path(os.environ.get("KORVO_NATIVE_BUILD") or REPO_ROOT / "build" / "native")


def target_env_name(target):
    """The variable through which ctest passes a DEPENDS target's file."""
    return "KORVO_TARGET_" + re.sub(r"\W", "_", target.split(".")[0]).upper()


@functools.lru_cache(maxsize=None)
def _find_output(build_dir, target, suffix):
    env = os.environ.get(target_env_name(target))
    if env:
        return Path(env)
    name = target if target.endswith(suffix) or not suffix else target + suffix
    matches = sorted(p for p in build_dir.rglob(name) if p.is_file() and "CMakeFiles" not in p.parts)
    if not matches:
        raise FileNotFoundError(f"{name} not found under {build_dir}; is it built?")
    return min(matches, key=lambda p: len(p.parts))


def windows_output(target):
    """Path of a built Windows target, e.g. windows_output("debughost") or ("KORVO_DLL.dll")."""
    return _find_output(windows_build_dir(), target, "" if "." in target else ".exe")


def native_output(target):
    """Path of a built native program, e.g. a simulator."""
    return _find_output(native_build_dir(), target, "")


def decode_traces(data):
    """Decodes debughost's traces file into a list of byte strings."""
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise ValueError("traces file does not end with a newline")
    traces = []
    for line in lines[:-1]:
        out = bytearray()
        i = 0
        while i < len(line):
            c = line[i]
            if c != 0x5C:  # backslash
                out.append(c)
                i += 1
                continue
            esc = line[i + 1:i + 2]
            if esc == b"\\":
                out.append(0x5C)
                i += 2
            elif esc == b"n":
                out.append(0x0A)
                i += 2
            elif esc == b"r":
                out.append(0x0D)
                i += 2
            elif esc == b"x" and re.fullmatch(rb"[0-9a-f]{2}", line[i + 2:i + 4]):
                out.append(int(line[i + 2:i + 4], 16))
                i += 4
            else:
                raise ValueError(f"bad escape in traces line {line!r}")
        traces.append(bytes(out))
    return traces


def to_windows_path(path):
    """Unix path -> Windows path through the Z: drive, which maps "/"."""
    p = os.path.abspath(os.fspath(path))
    return "Z:" + p.replace("/", "\\")


@dataclass
class RunResult:
    returncode: int          # full 32-bit exit code when run under debughost
    stdout: bytes
    stderr: bytes
    traces: list = field(default_factory=list)  # list of bytes, in order
    timed_out: bool = False

    def __str__(self):
        return (f"returncode={self.returncode} timed_out={self.timed_out}\n"
                f"stdout={self.stdout!r}\nstderr={self.stderr!r}\ntraces={self.traces!r}")


_live_prefixes = set()

# How long close() waits for a prefix's processes to go, in all and after
# each end of a server. Only a prefix that cannot be ended reaches them.
_END_TIMEOUT = 60
_CLIENT_GRACE = 5


def processes_in_prefix(prefix_path):
    """Our live processes that run in the given prefix, as "pid state cmdline"."""
    needle = f"WINEPREFIX={prefix_path}".encode()
    found = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if needle not in (d / "environ").read_bytes().split(b"\0"):
                continue
            state = (d / "stat").read_text().rsplit(")", 1)[1].split()[0]
            cmdline = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if state != "Z":
            found.append(f"{d.name} {state} {cmdline}")
    return found


@atexit.register
def _close_leftovers():
    for prefix in list(_live_prefixes):
        prefix.close()


class WinePrefix:
    """A private WINEPREFIX with its wineserver kept alive until close()."""

    def __init__(self, tag="harness"):
        self.root = Path(tempfile.mkdtemp(prefix=f"korvo-wine-{tag}-", dir="/tmp"))
        self.path = self.root / "prefix"
        self._scratch = self.root / "scratch"
        self._scratch.mkdir()
        self._seq = 0
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=str(self.path), WINEARCH="win32", WINEDEBUG="-all",
                        # No Mono/Gecko installers, no windows on a display.
                        WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="")
        self.env.pop("WAYLAND_DISPLAY", None)
        _live_prefixes.add(self)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.path.mkdir()  # the server needs the folder; wineboot fills it
        # The server and wineboot first, with no pipes: Wine's services
        # outlive them and would hold a pipe open for seconds.
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=30, **quiet)
        with open(self.root / "wineboot.log", "wb") as log:
            subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, check=True, timeout=120)

    def close(self):
        """Stops the server and removes the prefix; safe to call twice."""
        if self not in _live_prefixes:
            return
        _live_prefixes.discard(self)
        try:
            if self.path.exists():
                self._end_processes()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def _end_processes(self):
        """Ends this prefix's wineserver, waits until it has gone, and then
        until every process of the prefix has gone too. A client that was
        still starting when its server ended (a winedevice.exe of a fresh
        prefix, on a busy machine) starts a server of its own, with Wine's
        services: that one is ended the same way. A loader that lost the
        server it was starting waits for it for good, and no server can end
        it: it is ended by its process id."""
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + _END_TIMEOUT
        while time.monotonic() < deadline:
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, **quiet)
            try:
                subprocess.run(["wineserver", "-w"], env=self.env, timeout=_CLIENT_GRACE, **quiet)
            except subprocess.TimeoutExpired:
                continue  # a late client has started a server again
            # Without their server the clients end on their own, soon.
            grace = min(time.monotonic() + _CLIENT_GRACE, deadline)
            while processes_in_prefix(self.path) and time.monotonic() < grace:
                time.sleep(0.1)
            left = processes_in_prefix(self.path)
            if not left:
                return
            if not any("wineserver" in line for line in left):
                for line in left:
                    try:
                        os.kill(int(line.split()[0]), signal.SIGKILL)
                    except ProcessLookupError:
                        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Paths

    @property
    def drive_c(self):
        return self.path / "drive_c"

    def unix_path(self, windows_path):
        """"C:\\dir\\f.dll" -> the file in this prefix; "Z:\\x" -> "/x"."""
        p = PureWindowsPath(windows_path)
        drive = p.drive.upper()
        rest = p.parts[1:]
        if drive == "C:":
            return self.drive_c.joinpath(*rest)
        if drive == "Z:":
            return Path("/").joinpath(*rest)
        raise ValueError(f"no mapping for {windows_path}")

    def windows_path(self, path):
        """Unix path -> Windows path; files inside drive_c get their C: name."""
        p = Path(os.path.abspath(os.fspath(path)))
        try:
            rel = p.relative_to(self.drive_c)
        except ValueError:
            return to_windows_path(p)
        return str(PureWindowsPath("C:\\", *rel.parts))

    def install(self, src, windows_dest):
        """Copies a file to a C: path in the prefix (a DLL next to an exe,
        say). A destination ending in a backslash is a folder. Returns the
        Windows path of the copy."""
        src = Path(src)
        if windows_dest.endswith("\\"):
            windows_dest += src.name
        dest = self.unix_path(windows_dest)
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dest)
        return windows_dest

    def com_port(self, n):
        """dosdevices/comN of this prefix: make it a symlink to a pty to
        simulate a serial port."""
        if n < FIRST_FREE_COM:
            raise ValueError(f"COM{n}: Wine rewrites COM1..COM{FIRST_FREE_COM - 1}; use COM5 and up")
        return self.path / "dosdevices" / f"com{n}"

    def link_com_port(self, n, device):
        """Points COMn of this prefix at a device (e.g. a pty slave)."""
        link = self.com_port(n)
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(device)
        return link

    def scratch_dir(self):
        """A fresh Unix directory, reachable from Windows through Z:."""
        self._seq += 1
        d = self._scratch / str(self._seq)
        d.mkdir()
        return d

    # Running programs

    def run(self, exe, args=(), traces=True, timeout=30, cwd=None, env=None, input=None):
        """Runs a Windows program (a Unix path or a Windows path) and waits.

        With traces=True it runs under debughost, and the result carries the
        program's traces and full exit code; a time-out kills the program and
        sets timed_out. With traces=False it runs directly (traces list stays
        empty) and returncode is Wine's 8-bit exit status."""
        exe = str(exe)
        win_exe = exe if PureWindowsPath(exe).drive else to_windows_path(exe)
        run_env = dict(self.env)
        if env:
            run_env.update(env)
        args = [str(a) for a in args]
        if not traces:
            cmd = ["wine", win_exe, *args]
            code, out, err, timed_out = _run_bounded(cmd, run_env, cwd, input, timeout)
            return RunResult(-1 if timed_out else code, out, err, [], timed_out)

        work = self.scratch_dir()
        traces_file, status_file = work / "traces.txt", work / "status.txt"
        cmd = ["wine", str(windows_output("debughost")),
               "--traces", to_windows_path(traces_file),
               "--status", to_windows_path(status_file),
               "--timeout-ms", str(int(timeout * 1000)),
               "--", win_exe, *args]
        # debughost enforces the time-out; this one only guards debughost.
        code, out, err, timed_out = _run_bounded(cmd, run_env, cwd, input, timeout + 30)
        if timed_out:
            raise AssertionError(f"debughost itself hung: {cmd}\nstdout: {out!r}\nstderr: {err!r}")
        if code == EXIT_HOST_FAILURE and not status_file.exists():
            raise RuntimeError(f"debughost could not run {win_exe}: "
                               f"{err.decode(errors='replace')}")
        status = status_file.read_text().strip()
        result = RunResult(code, out, err, decode_traces(traces_file.read_bytes()))
        if status == "timeout":
            result.timed_out = True
        else:
            result.returncode = int(status)
        return result


def _run_bounded(cmd, env, cwd, input, timeout):
    """Runs cmd with its output in files rather than pipes: Wine services
    that a program starts inherit its handles and may keep a pipe open long
    after the program ended, and a reader waiting for end-of-file would hang.
    Returns (returncode, stdout, stderr, timed_out)."""
    with tempfile.TemporaryFile() as stdin, tempfile.TemporaryFile() as stdout, \
            tempfile.TemporaryFile() as stderr:
        if input is not None:
            stdin.write(input.encode() if isinstance(input, str) else input)
            stdin.seek(0)
        proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr,
                                start_new_session=True)
        timed_out = False
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        stdout.seek(0)
        stderr.seek(0)
        return proc.returncode, stdout.read(), stderr.read(), timed_out


def run_in_new_prefix(exe, args=(), **kw):
    """One-off run in a prefix of its own (slow: about 3 s of set-up)."""
    with WinePrefix() as prefix:
        return prefix.run(exe, args, **kw)


class WineTestCase(unittest.TestCase):
    """Base class: one prefix per test class.

    Tests of a class share the prefix, so each test gets its own scratch
    folder and C: folder (self.scratch, self.c_dir), and any COM links it
    makes through self.link_com_port are removed after it."""

    prefix = None
    prefix_tag = "harness"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = WinePrefix(cls.prefix_tag)
        cls.addClassCleanup(cls.prefix.close)

    def setUp(self):
        super().setUp()
        self.scratch = self.prefix.scratch_dir()
        self.c_dir = "C:\\tests\\" + re.sub(r"\W", "_", self.id())
        c_unix = self.prefix.unix_path(self.c_dir)
        c_unix.mkdir(parents=True)
        self.addCleanup(shutil.rmtree, c_unix, True)

    def run_exe(self, exe, args=(), **kw):
        return self.prefix.run(exe, args, **kw)

    def install(self, src, name=None):
        """Copies a file into this test's C: folder; returns its Windows path."""
        return self.prefix.install(src, self.c_dir + "\\" + (name or Path(src).name))

    def link_com_port(self, n, device):
        link = self.prefix.link_com_port(n, device)
        self.addCleanup(lambda: link.unlink() if link.is_symlink() else None)
        return link
