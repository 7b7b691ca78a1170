#!/usr/bin/env python3
"""Throughput of the boot-monitor link under Wine, through the product code
(monitor_bench.exe), against korvo-board-sim.

  serial: 64 KiB block write and read with the board pacing at 115200 baud,
          against the line's byte rate (11520 B/s; XMODEM-CRC's ceiling is
          128/133 of it). Goal: at least 0.92.
  usb:    1 MiB block write and read, against the pty's raw throughput
          measured in the same run (WriteFile/ReadFile of 1 MiB in 0xFC00
          pieces with a native peer that only drains or feeds the pty), with
          korvo-board-sim unpaced (--baud 0, no wire log) as the board.
          Goal: at least 0.9. The simulator's own rate with a native host is
          printed for reference.

Needs the Windows build (monitor_bench, devfixture not needed) and the native
build (korvo-board-sim):

  bench/monitor_throughput.py [--windows-build DIR] [--native-build DIR] [--runs N]

Exit status 0 when every goal is met, 1 otherwise.
"""

import argparse
import os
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
    p.add_argument("--windows-build", default=str(REPO / "build" / "windows"))
    p.add_argument("--native-build", default=str(REPO / "build" / "native"))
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


def simulator_native_rates(board, size, log):
    """korvo-board-sim's own raw block rates, with a native host on its pty."""
    proc = subprocess.Popen([str(board), "--mode", "usb", "--baud", "0", "--log", str(log)],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        pty = None
        for line in proc.stdout:
            if line.startswith(b"PTY "):
                pty = line[4:].strip().decode()
            if line.strip() == b"READY":
                break
        fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        view = memoryview(b"S20000000,%08X#" % size + bytes(size) + b"w20000000,4#")
        start = time.monotonic()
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

        # The raw pty and the product against the simulator take turns, so
        # that both see the same machine load.
        def raw_pty(mode):
            peer = PtyPeer(USB_SIZE * USB_REPEAT, mode == "raw-read")
            prefix.link_com_port(6, peer.slave)
            try:
                return timed(prefix, bench, mode, "COM6", USB_SIZE, USB_REPEAT)
            finally:
                peer.close()

        for mode, reference in (("usb-write", "raw-write"), ("usb-read", "raw-read")):
            raw_times, product_times = [], []
            for _ in range(args.runs):
                raw_times.append(raw_pty(reference))
                # The wire log costs the simulator two bytes of text per byte
                # moved; the figure is the product's, so the board runs
                # without it.
                with BoardSim(board, mode="usb", link=str(prefix.com_port(6)), baud=0, log=False):
                    product_times.append(timed(prefix, bench, mode, "COM6", USB_SIZE, USB_REPEAT))
            raw = USB_SIZE / statistics.median(raw_times)
            rate = USB_SIZE / statistics.median(product_times)
            figures.append((f"{mode} 1 MiB (raw pty {raw / 1e6:.1f} MB/s)", rate, rate / raw, 0.9))

        sim_write, sim_read = simulator_native_rates(board, USB_SIZE, scratch / "native.log")

    ok = True
    for name, rate, ratio, goal in figures:
        met = ratio >= goal
        ok &= met
        print(f"{name:45s} {rate / 1000:10.1f} kB/s  ratio {ratio:.3f}  goal {goal}  {'ok' if met else 'MISSED'}")
    print(f"{'korvo-board-sim alone, native host, 1 MiB':45s} write {sim_write / 1e6:.1f} MB/s"
          f"  read {sim_read / 1e6:.1f} MB/s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
