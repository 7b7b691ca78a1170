"""A board that goes away in the middle of a session, under Wine: the test
client is driven line by line through a pipe, the simulator is stopped while
a pipe is open on it, and what the host then sees is checked: writes fail
with 61445 and keep the handle, and Close still releases the port."""

import os
import select
import subprocess
import time
import unittest

import harness
from korvo_host import prepare_host, start_board


class InteractiveClient:
    """korvo_client.exe reading its commands from stdin, one result line per
    command (a scan adds its DEV lines)."""

    def __init__(self, prefix, client, dll, stderr):
        self.proc = subprocess.Popen(["wine", client, "--register", dll], env=prefix.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        self.pending = b""

    def line(self, timeout=30):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError(f"no result line within {timeout} s (so far {self.pending!r})")
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError(f"the client ended (so far {self.pending!r})")
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode("latin-1").rstrip("\r")

    def command(self, text, timeout=30):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        return self.line(timeout)

    def scan(self):
        """The names that a scan lists."""
        head = self.command("scan")
        if not head.startswith("SCAN "):
            raise AssertionError(f"scan printed {head!r}")
        return [self.line().removeprefix("DEV ") for _ in range(int(head.split()[1]))]

    def finish(self, timeout=30):
        """Ends the input; the client's exit status."""
        self.proc.stdin.close()
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            pipe.close()


def descriptors_on(pid, rdev):
    """How many of the process's descriptors are open on the device rdev."""
    count = 0
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            st = os.stat(os.path.join(fd_dir, name))
        except OSError:
            continue  # closed meanwhile
        if st.st_rdev == rdev and not os.path.isdir(os.path.join(fd_dir, name)):
            count += 1
    return count


class BoardGoneTest(harness.WineTestCase):
    prefix_tag = "board-gone"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dll, cls.client = prepare_host(cls.prefix, "C:\\monitor\\")

    def test_writes_fail_and_close_releases_the_port(self):
        for mode, port, name in (("serial", 5, "COM5"), ("usb", 6, "\\USBserial\\COM6")):
            with self.subTest(mode):
                self.check_board_gone(mode, port, name)

    def check_board_gone(self, mode, port, name):
        err = open(self.scratch / f"{mode}-client.err", "wb")
        self.addCleanup(err.close)
        client = InteractiveClient(self.prefix, self.client, self.dll, err)
        self.addCleanup(client.close)

        sim = start_board(self, mode, port, f"{mode}-first")
        self.assertIn(name, client.scan())
        opened = client.command("open " + name)
        self.assertNotIn(opened, ("OPEN 0", "OPEN -1"))
        self.assertEqual(client.command("write_int @ 0x11 0x20000000"), "ERR 0")
        # The client process itself holds the port, on the pty that is about
        # to lose its master.
        rdev = os.stat(sim.pty).st_rdev
        self.assertGreater(descriptors_on(client.proc.pid, rdev), 0)

        self.assertEqual(sim.stop(), 0)
        # Each failed write keeps the handle: the second is no 61441.
        for value in (1, 2):
            self.assertEqual(client.command(f"write_int @ {value} 0x20000000"), "ERR 61445", value)
        self.assertGreater(descriptors_on(client.proc.pid, rdev), 0, "the port is kept until Close")
        self.assertEqual(client.command("close @"), "CLOSE")
        self.assertEqual(client.command("write_int @ 3 0x20000000"), "ERR 61441")
        self.assertEqual(descriptors_on(client.proc.pid, rdev), 0, "Close released the port")
        self.assertEqual(sim.wire("RX").count(b"W20000000,"), 1, "the board got the first write only")

        # A new board on the same link serves a new open after a new scan.
        again = start_board(self, mode, port, f"{mode}-second")
        self.assertIn(name, client.scan())
        reopened = client.command("open " + name)
        self.assertNotIn(reopened, ("OPEN 0", "OPEN -1"))
        self.assertEqual(client.command("write_int @ 0x22 0x20000000"), "ERR 0")
        self.assertEqual(client.command("read_int @ 0x20000000"), "VALUE 0x00000022 ERR 0")
        self.assertEqual(client.command("close @"), "CLOSE")
        self.assertEqual(client.finish(), 0)
        self.assertTrue(again.wire("RX").endswith(b"W20000000,00000022#w20000000,4#T#"), again.wire("RX")[-60:])

if __name__ == "__main__":
    unittest.main()
