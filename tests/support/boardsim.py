"""Helper for tests that need a simulated KORVO board (korvo-board-sim).

Stdlib only. Typical use in an integration test::

    from boardsim import BoardSim

    with BoardSim("/path/to/korvo-board-sim", mode="serial",
                  link=os.path.join(prefix, "dosdevices", "com5"),
                  faults=["drop-byte=60,at=2"],
                  save=[(0x20000000, 256, "/tmp/mem.bin")],
                  save_on_close=True) as board:
        print(board.pty)             # e.g. /dev/pts/3
        ...run the Wine host script against COM5...
        assert board.wire("RX").startswith(b"\\x80\\x80#N#")
        assert "command T#" in board.events()
    # leaving the block sends SIGTERM and waits; board.returncode == 0

Pieces:

* ``BoardSim(binary, mode="serial", link=None, log=None, baud=None,
  faults=(), load=(), save=(), save_on_close=False, extra_args=())``:
  ``load`` is a list of ``(addr, path)``, ``save`` of ``(addr, length, path)``;
  ``log`` defaults to a file in a fresh temporary directory (``board.log_path``);
  ``log=False`` runs the board without a wire log (for throughput figures).
* ``start(timeout=10)`` runs the simulator and waits for its ``PTY``/``READY``
  lines; ``stop(timeout=10)`` sends SIGTERM, waits and returns the exit status.
* ``records()`` -> list of ``(kind, payload)``: kind is ``"RX"`` or ``"TX"``
  with ``bytes``, or ``"EV"`` with ``str``, in log order. While the board
  runs, it is first asked for its log (SIGUSR1) and its ``LOGGED`` awaited,
  so that nothing the host has received, nor anything the board has taken
  in, is missing; every reader below goes through it.
* ``wire(direction)`` -> all bytes of ``"RX"`` or ``"TX"`` concatenated;
  ``exchanges()`` -> the records without events, adjacent runs of one
  direction merged; ``events()`` -> list of event texts;
  ``wait_event(substring, timeout)`` polls the log for an event.
* ``parse_log(path)`` does the parsing for any log file.
* ``cleanup()`` stops and removes the temporary directory of the default log.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

__all__ = ["BoardSim", "parse_log"]


def parse_log(path):
    """Parses a korvo-board-sim log into [(kind, payload)].

    kind "RX"/"TX": payload is bytes; kind "EV": payload is str. A last line
    without a newline (a run still in progress) is a complete record too.
    """
    records = []
    try:
        with open(path, "r", encoding="ascii", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return records
    for line in text.split("\n"):
        if line.startswith("EV "):
            records.append(("EV", line[3:]))
        elif line.startswith(("RX ", "TX ")):
            records.append((line[:2], bytes.fromhex(line[3:])))
    return records


class BoardSim:
    def __init__(self, binary, mode="serial", link=None, log=None, baud=None,
                 faults=(), load=(), save=(), save_on_close=False,
                 extra_args=()):
        self.binary = binary
        self.mode = mode
        self.link = link
        self.tmpdir = None
        if log is None:
            self.tmpdir = tempfile.mkdtemp(prefix="boardsim-")
            log = os.path.join(self.tmpdir, "board.log")
        self.log_path = log
        self.baud = baud
        self.faults = list(faults)
        self.load = list(load)
        self.save = list(save)
        self.save_on_close = save_on_close
        self.extra_args = list(extra_args)
        self.proc = None
        self.pty = None
        self.returncode = None
        self._out = b""  # stdout read past the last whole line

    def args(self):
        a = [self.binary, "--mode", self.mode]
        if self.log_path is not False:
            a += ["--log", self.log_path]
        if self.link:
            a += ["--link", self.link]
        if self.baud is not None:
            a += ["--baud", str(self.baud)]
        for spec in self.faults:
            a += ["--fault", spec]
        for addr, path in self.load:
            a += ["--load", "0x%X:%s" % (addr, path)]
        for addr, length, path in self.save:
            a += ["--save", "0x%X:%d:%s" % (addr, length, path)]
        if self.save_on_close:
            a.append("--save-on-close")
        return a + self.extra_args

    def start(self, timeout=10):
        self.proc = subprocess.Popen(self.args(), stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            line = self._line(deadline)
            if line is None:
                break
            seen.append(line)
            if line.startswith("PTY "):
                self.pty = line[4:].strip()
            if line.strip() == "READY":
                return self
        self.stop()
        raise RuntimeError("korvo-board-sim did not get ready: %r" % seen)

    def _line(self, deadline):
        """The simulator's next stdout line, or None at its end or the deadline."""
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self._out += chunk
        raw, self._out = self._out.split(b"\n", 1)
        return raw.decode(errors="replace")

    def _await_log(self, timeout=10):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(deadline)
            if line == "LOGGED":
                return
            if line is None:
                break
        if self.proc.poll() is not None:
            return  # it has exited: its log is as complete as it gets
        raise RuntimeError("korvo-board-sim did not confirm its log within %s s" % timeout)

    def stop(self, timeout=10):
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.returncode = self.proc.returncode
        if self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None
        return self.returncode

    def cleanup(self):
        """Stops the simulator and removes the temporary log directory, if
        the helper made one (the log is kept after stop() for inspection)."""
        self.stop()
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def records(self):
        self._await_log()
        return parse_log(self.log_path)

    def wire(self, direction):
        return b"".join(p for k, p in self.records() if k == direction)

    def exchanges(self):
        out = []
        for kind, payload in self.records():
            if kind == "EV":
                continue
            if out and out[-1][0] == kind:
                out[-1] = (kind, out[-1][1] + payload)
            else:
                out.append((kind, payload))
        return out

    def events(self):
        return [p for k, p in self.records() if k == "EV"]

    def wait_event(self, substring, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events():
                if substring in e:
                    return e
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)
