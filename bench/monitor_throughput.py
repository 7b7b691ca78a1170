#!/usr/bin/env python3
"""Throughput of the boot-monitor link under Wine, through the product code
(monitor_bench.exe), against korvo-board-sim.

  serial: 64 KiB block write and read with the board pacing at 115200 baud,
          against the line's byte rate (11520 B/s; XMODEM-CRC's ceiling is
          128/133 of it). Goal: at least 0.92.
  usb:    1 MiB block write and read, against the pty's raw throughput
          measured in the same run (WriteFile/ReadFile of 1 MiB in 0xFC00
          pieces with a native peer that only drains or feeds the pty).
          Goal: at least 0.9. The board is a minimal native USB monitor
          (FastUsbBoard below), because korvo-board-sim's own raw-block rate
          is well below the pty's; the rate against the simulator, and the
          simulator's own rate with a native host, are printed for reference.

Needs the Windows build (monitor_bench, devfixture not needed) and the native
build (korvo-board-sim):

  bench/monitor_throughput.py [--windows-build DIR] [--native-build DIR] [--runs N]

Exit status 0 when every goal is met, 1 otherwise.
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--windows-build", default=str(REPO / "build" / "monitor" / "windows"))
    p.add_argument("--native-build", default=str(REPO / "build" / "monitor" / "native"))
    p.add_argument("--runs", type=int, default=3, help="runs per figure; the median is reported")
    return p.parse_args()


args = parse_args()
os.environ.setdefault("KORVO_WINDOWS_BUILD", args.windows_build)
os.environ.setdefault("KORVO_NATIVE_BUILD", args.native_build)
sys.path[:0] = [str(REPO / "tests" / "wine"), str(REPO / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402

SERIAL_SIZE = 64 * 1024
USB_SIZE = 1024 * 1024
USB_REPEAT = 15  # a 1 MiB transfer takes milliseconds: each figure is a median
LINE_RATE = 115200 / 10  # bytes per second: 10 bit times a byte


class PtyPeer:
    """A pty whose master a thread drains (`drain`) or fills with `size`
    bytes (`feed`); the slave is raw and held open like the simulator's."""

    def __init__(self, size, feed):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.slave_fd = slave
        self.slave = os.ttyname(slave)
        self.size = size
        self.thread = threading.Thread(target=self.feed if feed else self.drain, daemon=True)
        self.thread.start()

    def drain(self):
        left = self.size
        while left > 0:
            left -= len(os.read(self.master, 1 << 16))

    def feed(self):
        data = memoryview(bytes(self.size))
        while data:
            data = data[os.write(self.master, data[:1 << 16]):]

    def close(self):
        self.thread.join(10)
        os.close(self.master)
        os.close(self.slave_fd)


class FastUsbBoard:
    """Just enough of the USB monitor for block transfers, as fast as the
    pty allows: "N#", "T#", "S", "R", "o", "w"."""

    REPLIES = {b"N#": b"OK", b"T#": b"BYE"}

    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.slave_fd = slave
        self.slave = os.ttyname(slave)
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def send(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view[:1 << 16]):]

    def serve(self):
        pending = b""
        while not self.stop:
            end = pending.find(b"#")
            if end < 0:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if ready:
                    pending += os.read(self.master, 1 << 16)
                continue
            cmd, pending = pending[:end + 1], pending[end + 1:]
            if cmd in self.REPLIES:
                self.send(self.REPLIES[cmd])
            elif cmd[:1] == b"S":
                # The block itself is drained as the raw peer does it.
                left = int(cmd[10:18], 16) - len(pending[:int(cmd[10:18], 16)])
                pending = pending[int(cmd[10:18], 16):]
                while left > 0:
                    left -= len(os.read(self.master, min(left, 1 << 16)))
            elif cmd[:1] == b"R":
                self.send(bytes(int(cmd[10:18], 16)))
            elif cmd[:1] == b"o":
                self.send(b"\0")
            elif cmd[:1] == b"w":
                self.send(bytes(4))

    def close(self):
        self.stop = True
        self.thread.join(10)
        os.close(self.master)
        os.close(self.slave_fd)


def simulator_native_rates(board, size):
    """korvo-board-sim's own raw block rates, with a native host on its pty."""
    proc = subprocess.Popen([str(board), "--mode", "usb", "--baud", "0"], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        pty = None
        for line in proc.stdout:
            if line.startswith(b"PTY "):
                pty = line[4:].strip().decode()
            if line.strip() == b"READY":
                break
        fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        start = time.monotonic()
        view = memoryview(b"S20000000,%08X#" % size + bytes(size) + b"w20000000,4#")
        while view:
            view = view[os.write(fd, view[:1 << 16]):]
        got = 0
        while got < 4:
            got += len(os.read(fd, 4 - got))
        write_rate = size / (time.monotonic() - start)
        start = time.monotonic()
        os.write(fd, b"R20000000,%08X#" % size)
        got = 0
        while got < size:
            got += len(os.read(fd, 1 << 16))
        read_rate = size / (time.monotonic() - start)
        os.close(fd)
        return write_rate, read_rate
    finally:
        proc.terminate()
        proc.wait()


def timed(prefix, bench, mode, port, size, repeat=1):
    result = prefix.run(bench, [mode, port, str(size), str(repeat)], traces=False, timeout=300)
    line = result.stdout.decode().strip()
    fields = line.split()
    if result.returncode != 0 or len(fields) != 4 or fields[0] != "SECONDS" or fields[3] != "0":
        raise RuntimeError(f"{mode} {port} {size}: {line!r} {result.stderr.decode(errors='replace')}")
    return float(fields[1])


def median_rate(runs, measure, size):
    return size / statistics.median(measure() for _ in range(runs))


def main():
    bench = harness.windows_output("monitor_bench")
    board = harness.native_output("korvo-board-sim")
    figures = []
    with harness.WinePrefix("monitor-bench") as prefix:
        scratch = prefix.scratch_dir()

        with BoardSim(board, mode="serial", link=str(prefix.com_port(5)), baud=115200,
                      log=str(scratch / "serial.log")):
            for mode in ("serial-write", "serial-read"):
                rate = median_rate(args.runs, lambda: timed(prefix, bench, mode, "COM5", SERIAL_SIZE), SERIAL_SIZE)
                figures.append((f"{mode} 64 KiB at 115200 baud", rate, rate / LINE_RATE, 0.92))

        raw = {}
        for mode, feed in (("raw-write", False), ("raw-read", True)):
            def measure():
                peer = PtyPeer(USB_SIZE * USB_REPEAT, feed)
                prefix.link_com_port(6, peer.slave)
                try:
                    return timed(prefix, bench, mode, "COM6", USB_SIZE, USB_REPEAT)
                finally:
                    peer.close()
            raw[mode] = median_rate(args.runs, measure, USB_SIZE)

        def product(mode):
            fast = FastUsbBoard()
            prefix.link_com_port(6, fast.slave)
            try:
                return timed(prefix, bench, mode, "COM6", USB_SIZE, USB_REPEAT)
            finally:
                fast.close()

        for mode, reference in (("usb-write", "raw-write"), ("usb-read", "raw-read")):
            rate = median_rate(args.runs, lambda: product(mode), USB_SIZE)
            figures.append((f"{mode} 1 MiB (raw pty {raw[reference] / 1e6:.1f} MB/s)", rate,
                            rate / raw[reference], 0.9))

        with BoardSim(board, mode="usb", link=str(prefix.com_port(6)), baud=0, log=str(scratch / "usb.log")):
            against_sim = {mode: median_rate(args.runs, lambda: timed(prefix, bench, mode, "COM6", USB_SIZE,
                                                                      USB_REPEAT), USB_SIZE)
                           for mode in ("usb-write", "usb-read")}
    sim_write, sim_read = simulator_native_rates(board, USB_SIZE)

    ok = True
    for name, rate, ratio, goal in figures:
        met = ratio >= goal
        ok &= met
        print(f"{name:45s} {rate / 1000:10.1f} kB/s  ratio {ratio:.3f}  goal {goal}  {'ok' if met else 'MISSED'}")
    for mode, native in (("usb-write", sim_write), ("usb-read", sim_read)):
        print(f"{mode + ' 1 MiB against korvo-board-sim':45s} {against_sim[mode] / 1000:10.1f} kB/s"
              f"  (the simulator alone, native host: {native / 1000:.1f} kB/s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
