#!/usr/bin/env python3
"""./run bench: one table of the product's speed, every figure a ratio
against a reference measured in the same run (median of --runs), with the
raw seconds beside it.

Hosts are bench_host.exe processes using the registered DLL through COM,
against korvo-board-sim (paced at 115200 baud for serial figures, unpaced
for USB) and the substitute probe library. lrzsz's sx and rx -c on the same
paced simulator are the XMODEM references; pty_bench's native ends of a pty
are the USB ones. Serial figures use the simulator's default banked line
unless their name says "fifo line" (no credit beyond a 16-byte FIFO, with an
adapter latency). Natively, callgrind counts the XMODEM sender's and
receiver's own instructions per byte.

  bench/bench.py [--runs N] [--quick] [--only SECTION ...]

--quick runs every section once with small sizes: the check that ./run test
keeps that the table's code still runs (its figures mean nothing).
"""

import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import termios
import tty
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tests" / "wine"), str(REPO / "tests" / "support"), str(REPO / "bench")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import REGSVR32  # noqa: E402

LINE_RATE = 115200 / 10  # bytes per second: 10 bit times a byte
XMODEM_CEILING = 128 / 133
LATENCIES_MS = (0, 1, 16)
ADDRESS = 0x20000000
HOST_DIR = "C:\\bench\\"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, seconds, ratio, against, goal=None):
        self.rows.append((figure, seconds, ratio, against, goal))

    def print(self):
        """A goal is a lowest ratio, or a highest one given as ("<=", value)."""
        print(f"{'figure':62s} {'seconds':>10s} {'ratio':>8s}  {'against':44s} goal")
        missed = 0
        for figure, seconds, ratio, against, goal in self.rows:
            mark = ""
            if goal is not None:
                most = isinstance(goal, tuple)
                bound = goal[1] if most else goal
                met = ratio <= bound if most else ratio >= bound
                missed += not met
                mark = f"{'<=' if most else '>='} {bound}  {'met' if met else 'MISSED'}"
            print(f"{figure:62s} {seconds:10.4g} {ratio:8.3f}  {against:44s} {mark}")
        return missed


def median(values):
    return statistics.median(values)


class Bench:
    def __init__(self, prefix, runs, quick):
        self.prefix = prefix
        self.runs = runs
        self.quick = quick
        self.table = Table()
        self.scratch = prefix.scratch_dir()
        self.board_binary = harness.native_output("korvo-board-sim")
        self.fixture = harness.windows_output("devfixture")
        dll = prefix.install(harness.windows_output("KORVO_DLL.DLL"), HOST_DIR)
        self.host = prefix.install(harness.windows_output("bench_host"), HOST_DIR)
        prefix.install(harness.windows_output("JLinkARM.dll"), HOST_DIR)
        result = prefix.run(REGSVR32, ["/s", dll], traces=False, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"regsvr32 failed: {result}")

    # Running hosts

    def host_seconds(self, args, env=None, timeout=600):
        return self.host_run(args, env, timeout)[0]

    def host_run(self, args, env=None, timeout=600):
        """(median seconds, the host's CPU seconds over its timed calls)."""
        result = self.prefix.run(self.host, [str(a) for a in args], traces=False, timeout=timeout, env=env)
        fields = result.stdout.decode().split()
        if result.returncode != 0 or len(fields) != 6 or fields[0] != "SECONDS" or fields[3] != "0":
            raise RuntimeError(f"bench_host {args}: {result}")
        return float(fields[1]), float(fields[5])

    def wineserver_cpu(self):
        """CPU seconds the prefix's wineserver has used so far."""
        for line in harness.processes_in_prefix(self.prefix.path):
            pid, _, cmdline = line.split(" ", 2)
            if "wineserver" in cmdline:
                fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        raise RuntimeError("no wineserver in the prefix")

    def transfer_cpu(self, args):
        """CPU seconds of one host's block calls: its own over the timed
        calls, and the wineserver's over the run less that of the same run
        without the calls (scan, open and close only)."""
        idle = list(args)
        idle[-1] = 0
        before = self.wineserver_cpu()
        self.host_run(idle)
        baseline = self.wineserver_cpu() - before
        before = self.wineserver_cpu()
        _, host = self.host_run(args)
        return host + max(0.0, self.wineserver_cpu() - before - baseline)

    def fixture_ports(self, ports):
        """The prefix's devices: a plain serial port for each name in `ports`
        and the boot device's USB port COM6."""
        commands = [["remove-all"]]
        for i, port in enumerate(ports):
            commands.append(["add", f"ACPI\\PNP0501\\{i + 1}", "--friendly", f"Communications Port ({port})",
                             "--desc", "Communications Port", "--port-name", port])
        commands.append(["add", "USB\\VID_C0DE&PID_6124\\0001", "--friendly", "QN37 Boot (COM6)",
                         "--desc", "QN37 Boot", "--location", "USB port 1", "--port-name", "COM6", "--no-interface"])
        for args in commands:
            result = self.prefix.run(self.fixture, args, traces=False)
            if result.returncode != 0:
                raise RuntimeError(f"devfixture {args}: {result}")

    def board(self, mode, com, baud, extra=()):
        """A board on COM<com>, started by `with` or start()."""
        return BoardSim(self.board_binary, mode=mode, link=str(self.prefix.com_port(com)), baud=baud, log=False,
                        extra_args=extra)

    # Sections

    def serial(self):
        """Block write and read at 115200 baud through the DLL, against
        XMODEM-CRC's ceiling and lrzsz on the same paced board; the host's
        and the wineserver's CPU per MiB."""
        self.fixture_ports(["COM5"])
        sizes = [4096] if self.quick else [64 * 1024, 512 * 1024]
        for size in sizes:
            label = f"{size // 1024} KiB"
            for direction in ("write", "read"):
                dll, lrzsz = [], []
                for _ in range(self.runs):
                    with self.board("serial", 5, 115200) as sim:
                        dll.append(self.host_seconds(["block", "COM5", direction, size, 1]))
                        lrzsz.append(lrzsz_seconds(sim.pty, direction, size, self.scratch))
                line = size / LINE_RATE
                seconds = median(dll)
                peer = "sx" if direction == "write" else "rx -c"
                self.table.add(f"serial block {direction} {label}", seconds, line / XMODEM_CEILING / seconds,
                               "XMODEM-CRC ceiling (128/133)", 0.95)
                self.table.add(f"serial block {direction} {label}", seconds, median(lrzsz) / seconds,
                               f"lrzsz {peer} {median(lrzsz):.3f} s", 0.99 if direction == "write" else 0.98)
        # CPU: on the default line the simulator hands the pty a byte or two
        # per write, and Wine wakes a reading host for each; a fifo line hands
        # on a FIFO's worth, as a UART driver does.
        size = sizes[0]
        for line in ("banked", "fifo"):
            cpu = {}
            for direction in ("write", "read"):
                runs = []
                for _ in range(self.runs):
                    with self.board("serial", 5, 115200, ["--line", line]):
                        runs.append(self.transfer_cpu(["block", "COM5", direction, size, 1]))
                cpu[direction] = median(runs) / (size / 1048576)
            # A short quick run may take less than the clock's 10 ms tick.
            self.table.add(f"serial block read, CPU s per MiB, {line} line", cpu["read"],
                           cpu["read"] / max(cpu["write"], 1e-9),
                           f"the write's {cpu['write']:.3f} s (host + wineserver)", ("<=", 1.5))

    def realistic_line(self):
        """Serial write and read on a fifo line with an adapter's latency,
        against what stop-and-wait allows there: 128 bytes per block time
        plus one turnaround."""
        self.fixture_ports(["COM5"])
        size = 4096 if self.quick else 64 * 1024
        blocks = (size + 127) // 128
        for latency in LATENCIES_MS:
            ceiling = blocks * (133 / LINE_RATE + latency / 1000)
            for direction in ("write", "read"):
                runs = []
                for _ in range(self.runs):
                    with self.board("serial", 5, 115200, ["--line", "fifo", "--latency", str(latency)]):
                        runs.append(self.host_seconds(["block", "COM5", direction, size, 1]))
                seconds = median(runs)
                self.table.add(f"serial block {direction} {size // 1024} KiB, fifo line, {latency} ms latency",
                               seconds, ceiling / seconds,
                               f"stop-and-wait {ceiling:.3f} s ({size / ceiling / LINE_RATE:.3f} of line)")

    def many_hosts(self):
        """N hosts in one prefix, each on its own paced board: the slowest
        against one host alone in the same run; 16 readers also against
        rx -c alone."""
        counts = [1, 4] if self.quick else [1, 4, 8, 16]
        size = 4096 if self.quick else 64 * 1024
        ports = [f"COM{10 + i}" for i in range(max(counts))]
        self.fixture_ports(ports)
        rx = []
        for _ in range(self.runs):
            with self.board("serial", 10, 115200) as sim:
                rx.append(lrzsz_seconds(sim.pty, "read", size, self.scratch))
        alone = {}
        for n in counts:
            for direction in ("write", "read"):
                worst = []
                for _ in range(self.runs):
                    boards = [self.board("serial", 10 + i, 115200).start() for i in range(n)]
                    try:
                        with ThreadPoolExecutor(n) as pool:
                            times = list(pool.map(
                                lambda port: self.host_seconds(["block", port, direction, size, 1]), ports[:n]))
                    finally:
                        for b in boards:
                            b.stop()
                    worst.append(max(times))
                seconds = median(worst)
                alone.setdefault(direction, seconds)
                label = f"serial block {direction} {size // 1024} KiB, {n} hosts, slowest"
                if n > 1:
                    self.table.add(label, seconds, alone[direction] / seconds,
                                   f"one host alone {alone[direction]:.3f} s", 0.95)
                if direction == "read" and n == max(counts):
                    self.table.add(label, seconds, median(rx) / seconds, f"lrzsz rx -c alone {median(rx):.3f} s",
                                   0.98)

    def usb(self):
        """Block write and read on the USB port: against a Wine host's own
        WriteFile/ReadFile on a raw pty with a native peer, and against a
        native host moving the same block to the same simulator; the
        simulator's own share."""
        self.fixture_ports(["COM5"])
        sizes = [64 * 1024] if self.quick else [1 << 20, 16 << 20]
        for size in sizes:
            repeat = 3 if size <= (1 << 20) else 1
            label = direction_label(size)
            for direction in ("write", "read"):
                raw, dll, native = [], [], []
                for _ in range(self.runs):
                    with NativePeer(size * repeat, feed=direction == "read") as peer:
                        self.prefix.link_com_port(6, peer.slave)
                        raw.append(self.host_seconds([f"raw-{direction}", "COM6", size, repeat]))
                    with self.board("usb", 6, 0) as sim:
                        dll.append(self.host_seconds(["block", "\\USBserial\\COM6", direction, size, repeat]))
                        native.append(native_seconds(direction, size, sim.pty))
                seconds = median(dll)
                figure = f"USB block {direction} {label}"
                self.table.add(figure, seconds, median(raw) / seconds,
                               f"Wine raw pty, native peer {size / median(raw) / 1e6:.0f} MB/s", 0.95)
                self.table.add(figure, seconds, median(native) / seconds,
                               f"native host, same board {size / median(native) / 1e6:.0f} MB/s")
        # The simulator's own share: a native host moving the block straight
        # to it, against the same host on a raw pty with a native peer.
        size = sizes[-1]
        for direction in ("write", "read"):
            raw, sim = [], []
            for _ in range(self.runs):
                raw.append(native_seconds(direction, size))
                with BoardSim(self.board_binary, mode="usb", baud=0, log=False) as board:
                    sim.append(native_seconds(direction, size, board.pty))
            self.table.add(f"USB block {direction} {direction_label(size)}, native host, no DLL", median(sim),
                           median(raw) / median(sim), "the same host on a raw pty")

    def probe(self):
        """Probe block transfers against the substitute library's own copy,
        and the library calls that one block costs."""
        scenario = self.scratch / "probe.scenario"
        scenario.write_text("[probe 123456]\nfamily = 3\n")
        env = {"KORVO_PROBE_SCENARIO": str(scenario)}
        name = "\\jlink\\ARM0\\SN:123456"
        size = 64 * 1024 if self.quick else 1 << 20
        for direction in ("write", "read"):
            raw = median([self.host_seconds(["probe-raw", direction, size, 5], env) for _ in range(self.runs)])
            dll = median([self.host_seconds(["block", name, direction, size, 5], env) for _ in range(self.runs)])
            self.table.add(f"probe block {direction} {size >> 10} KiB", dll, raw / dll, "library's own copy")
        log = self.scratch / "probe-calls.log"
        self.host_seconds(["block", name, "write", size, 1], dict(env, KORVO_PROBE_LOG=str(log)))
        calls = sum(1 for line in log.read_text().splitlines() if line.startswith("JLINKARM_WriteMem ")
                    and f" n={size} " in line + " ")
        self.table.add(f"probe library calls per {size >> 10} KiB block", 0.0, float(calls), "one call")

    def scan_and_open(self):
        """Scan time against the bare Setup API walk that it makes, in the
        same run, at 8, 32 and 128 fixture ports; open and close per kind,
        single-value reads per kind against one command's round trip."""
        counts = [8] if self.quick else [8, 32, 128]
        for n in counts:
            self.fixture_ports([f"COM{20 + i}" for i in range(n)])
            scan, walk = [], []
            for _ in range(self.runs):
                scan.append(self.host_seconds(["scan", 3]))
                walk.append(self.host_seconds(["walk", 3]))
            self.table.add(f"scan, {n} + 1 fixture ports", median(scan), median(walk) / median(scan),
                           f"bare Setup API walk {median(walk):.4f} s")

        self.fixture_ports(["COM5"])
        scenario = self.scratch / "probe-open.scenario"
        scenario.write_text("[probe 123456]\nfamily = 3\n")
        env = {"KORVO_PROBE_SCENARIO": str(scenario)}
        count = 20 if self.quick else 200
        for kind, mode, com, name, baud in (("serial", "serial", 5, "COM5", 115200),
                                            ("USB", "usb", 6, "\\USBserial\\COM6", 0)):
            with self.board(mode, com, baud):
                trip = median([self.host_seconds(["raw-single", f"COM{com}", count]) for _ in range(self.runs)])
                single = median([self.host_seconds(["single", name, count]) for _ in range(self.runs)])
                opening = median([self.host_seconds(["openclose", name, 3]) for _ in range(self.runs)])
            self.table.add(f"{kind} Read_Int, {count / single:.0f} per second", single / count, trip / single,
                           "one command's round trip")
            self.table.add(f"{kind} open and close", opening, trip / count / opening, "one command's round trip")
        name = "\\jlink\\ARM0\\SN:123456"
        trip = median([self.host_seconds(["probe-raw", "read", 4, count], env) for _ in range(self.runs)])
        single = median([self.host_seconds(["single", name, count], env) for _ in range(self.runs)])
        opening = median([self.host_seconds(["openclose", name, 3], env) for _ in range(self.runs)])
        self.table.add(f"probe Read_Int, {count / single:.0f} per second", single / count, trip * count / single,
                       "the library's own 4-byte read")
        self.table.add("probe open and close", opening, trip / opening, "the library's own 4-byte read")


def pacing_rows(table, board_binary, runs, quick):
    """The board simulator's delivered rate against its line, to a plain raw
    reader from the first byte on (the banked line's burst comes first)."""
    for baud in (115200,) if quick else (115200, 460800, 921600):
        line = baud / 10
        size = int(line * (0.3 if quick else 1.2))
        rates = []
        for _ in range(runs):
            with BoardSim(board_binary, mode="usb", baud=baud, log=False) as board:
                rates.append(raw_read_rate(board.pty, b"R%08X,%08X#" % (ADDRESS, size), size))
        table.add(f"board simulator delivered rate, {baud} baud", size / median(rates), median(rates) / line,
                  "its line", 0.98)


def raw_read_rate(pty, command, size):
    """The bytes per second after the first read of the `size` bytes that
    `command` brings: what the first read holds may have come at once."""
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd, termios.TCSANOW)
        os.write(fd, command)
        first = len(os.read(fd, 1 << 16))
        start, got = time.monotonic(), first
        while got < size:
            got += len(os.read(fd, 1 << 16))
        return (size - first) / (time.monotonic() - start)
    finally:
        os.close(fd)


def callgrind_rows(table, quick):
    """Instructions per byte of the XMODEM sender and receiver, natively:
    the difference of two sizes, so that start-up does not count, and
    without the in-memory peer's own (collection is off inside it)."""
    program = harness.native_output("xmodem_cost")
    small, large = (4096, 8192) if quick else (64 * 1024, 256 * 1024)
    for role, name in (("send", "sender"), ("receive", "receiver")):
        counts = []
        for size in (small, large):
            with tempfile.TemporaryDirectory() as d:
                out = Path(d) / "callgrind.out"
                # The toggle alone would start with collection off (only the
                # peer counted); on at the start, it is off inside the peer.
                subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                "--toggle-collect=*PerfectPeer::*", "--collect-atstart=yes", str(program), role,
                                str(size)],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                counts.append(callgrind_total(out))
        per_byte = (counts[1] - counts[0]) / (large - small)
        table.add(f"XMODEM {name}, own instructions per byte (callgrind)", 0.0, per_byte,
                  "instructions, not a ratio", ("<=", 40) if role == "receive" else None)


def callgrind_total(path):
    for line in path.read_text().splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


def direction_label(size):
    return f"{size / 1048576:g} MiB"


class NativePeer:
    """pty_bench's raw pty, whose master it drains or feeds with `size`
    bytes; `slave` is the path a host opens."""

    def __init__(self, size, feed):
        self.proc = subprocess.Popen([str(harness.native_output("pty_bench")), "peer", "feed" if feed else "drain",
                                      str(size)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "PTY":
            self.proc.kill()
            raise RuntimeError(f"pty_bench peer: {line}")
        self.slave = line[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        if self.proc.wait(30) != 0 and exc[0] is None:
            raise RuntimeError("pty_bench peer: short transfer")


def native_seconds(direction, size, board_pty=None):
    """A native host moving `size` bytes: through a raw pty of its own with a
    native peer, or as one raw block command to the simulator on board_pty."""
    args = [str(harness.native_output("pty_bench")), "host", direction, str(size)]
    if board_pty:
        args.append(str(board_pty))
    result = subprocess.run(args, capture_output=True, timeout=120)
    fields = result.stdout.decode().split()
    if result.returncode != 0 or len(fields) != 2 or fields[0] != "SECONDS":
        raise RuntimeError(f"pty_bench {args}: {result}")
    return float(fields[1])


def lrzsz_seconds(pty, direction, size, scratch):
    """lrzsz on the board's own pty: sx sends a file to the board's receiver
    after "S"; rx -c receives one after "R". The clock stops when the data is
    through: for sx when it exits, for rx at the board's EOT (rx waits a
    second after it)."""
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    ours, theirs = socket.socketpair()
    path = scratch / f"lrzsz-{direction}-{size}.bin"
    if direction == "write":
        path.write_bytes(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(size)))
        command, argv = b"S%08X,%08X#" % (ADDRESS, size), ["sx", "-q", str(path)]
    else:
        path.unlink(missing_ok=True)
        command, argv = b"R%08X,%08X#" % (ADDRESS, size), ["rx", "-c", "-q", "-y", path.name]
    end_of_data = (size + 127) // 128 * 133 + 1  # the blocks and the EOT, board to rx
    done = threading.Event()
    stop = threading.Event()
    stamp = []

    def relay(source, sink, count_eot):
        moved = 0
        while not stop.is_set():
            try:
                data = source()
            except OSError:
                break
            if not data:
                if stop.wait(0.001):
                    break
                continue
            sink(data)
            moved += len(data)
            if count_eot and not stamp and moved >= end_of_data:
                stamp.append(time.monotonic())
                done.set()

    os.set_blocking(fd, False)
    ours.setblocking(False)

    def from_board():
        try:
            return os.read(fd, 4096)
        except BlockingIOError:
            return b""

    def from_peer():
        try:
            return ours.recv(4096)
        except BlockingIOError:
            return b""

    def to_board(data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                time.sleep(0.0005)

    start = time.monotonic()
    os.write(fd, command)
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL, cwd=scratch)
    threads = [threading.Thread(target=relay, args=(from_board, ours.sendall, direction == "read"), daemon=True),
               threading.Thread(target=relay, args=(from_peer, to_board, False), daemon=True)]
    for t in threads:
        t.start()
    try:
        if direction == "write":
            proc.wait(timeout=600)
            end = time.monotonic()
        else:
            if not done.wait(600):
                raise RuntimeError("rx -c: the board's data never came through")
            end = stamp[0]
            proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stop.set()
        for t in threads:
            t.join(5)
        ours.close()
        theirs.close()
        os.close(fd)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} ended with {proc.returncode}")
    if direction == "read" and path.stat().st_size < size:
        raise RuntimeError("rx -c: short file")
    return end - start


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=3, help="runs per figure; the median is reported")
    p.add_argument("--quick", action="store_true", help="every section once, small sizes")
    sections = ("serial", "realistic_line", "many_hosts", "usb", "probe", "scan_and_open", "pacing", "callgrind")
    p.add_argument("--only", nargs="+", choices=sections, default=sections, help="these sections only")
    args = p.parse_args()
    runs = 1 if args.quick else max(3, args.runs)
    with harness.WinePrefix("bench") as prefix:
        bench = Bench(prefix, runs, args.quick)
        native = {"pacing": lambda: pacing_rows(bench.table, bench.board_binary, runs, args.quick),
                  "callgrind": lambda: callgrind_rows(bench.table, args.quick)}
        for name in sections:
            if name not in args.only:
                continue
            section = native.get(name) or getattr(bench, name)
            doc = (getattr(bench, name, None) or {"pacing": pacing_rows, "callgrind": callgrind_rows}[name]).__doc__
            print(f"bench: {doc.split(chr(10))[0]}", file=sys.stderr, flush=True)
            section()
    print()
    missed = bench.table.print()
    return 1 if missed and not args.quick else 0


if __name__ == "__main__":
    sys.exit(main())
