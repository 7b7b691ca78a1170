"""Checks tests/support/boardsim.py against the real simulator.

Usage: python3 test_boardsim_helper.py /path/to/korvo-board-sim
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
from boardsim import BoardSim, parse_log  # noqa: E402

BINARY = None


def read_exact(fd, n, timeout=2.0):
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < n and time.monotonic() < deadline:
        try:
            out += os.read(fd, n - len(out))
        except BlockingIOError:
            time.sleep(0.005)
    return out


class HelperTest(unittest.TestCase):
    def test_start_talk_parse_stop(self):
        d = tempfile.mkdtemp(prefix="boardsim-py-")
        self.addCleanup(shutil.rmtree, d, True)
        link = os.path.join(d, "com5")
        mem = os.path.join(d, "mem.bin")
        with BoardSim(BINARY, mode="serial", link=link, baud=0,
                      faults=["drop-reply-byte=1,at=2"],
                      save=[(0x20000000, 4, mem)], save_on_close=True) as b:
            self.addCleanup(b.cleanup)
            self.assertTrue(b.pty.startswith("/dev/pts/"))
            self.assertEqual(os.readlink(link), b.pty)
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            os.write(fd, b"\x80\x80#N#W20000000,04030201#w20000000,4#")
            self.assertEqual(read_exact(fd, 2), b"OK")
            self.assertEqual(read_exact(fd, 3), b"\x02\x03\x04")
            os.write(fd, b"T#")
            self.assertEqual(read_exact(fd, 3), b"BYE")
            with open(mem, "rb") as f:
                self.assertEqual(f.read(), b"\x01\x02\x03\x04")
            self.assertIsNotNone(b.wait_event("command T#"))
            os.close(fd)
        self.assertEqual(b.returncode, 0)
        self.assertFalse(os.path.lexists(link))
        self.assertEqual(b.wire("RX"), b"\x80\x80#N#W20000000,04030201#w20000000,4#T#")
        self.assertEqual(b.wire("TX"), b"OK\x02\x03\x04BYE")
        ex = b.exchanges()
        self.assertEqual([k for k, _ in ex], ["RX", "TX", "RX", "TX", "RX", "TX"][:len(ex)])
        self.assertIn("fault drop-reply-byte: byte 1 (01) of the read reply not sent", b.events())
        self.assertEqual(b.events()[-1], "exit")

    def test_log_of_a_running_board_is_complete_up_to_now(self):
        with BoardSim(BINARY, mode="serial", baud=0) as b:
            self.addCleanup(b.cleanup)
            fd = os.open(b.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.addCleanup(os.close, fd)
            rx = tx = b""
            for i in range(20):
                read = b"w%08X,4#" % (0x20000000 + 4 * i)
                os.write(fd, read)
                self.assertEqual(read_exact(fd, 4), b"\xFF" * 4, i)
                rx, tx = rx + read, tx + b"\xFF" * 4
                self.assertEqual(b.wire("TX"), tx, i)
                write = b"O%08X,%02X#" % (0x20000000 + i, i)
                os.write(fd, write)
                rx += write
                self.assertEqual(b.wire("RX"), rx, i)

    def test_parse_partial_last_line(self):
        d = tempfile.mkdtemp(prefix="boardsim-py-")
        self.addCleanup(shutil.rmtree, d, True)
        p = os.path.join(d, "x.log")
        with open(p, "w") as f:
            f.write("RX 4E23\nEV command N#\nTX 4F")
        self.assertEqual(parse_log(p), [("RX", b"N#"), ("EV", "command N#"), ("TX", b"O")])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
