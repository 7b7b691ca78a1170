#!/usr/bin/env python3
"""Many boards at once: through korvo.exe under Wine, 16 boards each loading
64 KiB (`load --no-verify`) in one gang run, a worker korvo.exe per board,
against one board alone in a gang of one in the same run; serial boards
paced at 115200 baud, then USB boards paced at 921600. The figure is the
slowest board's transfer throughput over the lone board's (medians of the
runs); the goal is at least 0.95.

  bench/gang_bench.py [--windows-build DIR] [--native-build DIR] [--runs N]

Exit status 0 when both goals are met, 1 otherwise.
"""

import argparse
import json
import os
import statistics
import sys
from contextlib import ExitStack
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SIZE = 64 * 1024
BOARDS = 16
GOAL = 0.95
LINKS = (("serial", 115200, 5), ("usb", 921600, 5 + BOARDS))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--windows-build", default=str(REPO / "build" / "windows"))
    p.add_argument("--native-build", default=str(REPO / "build" / "native"))
    p.add_argument("--runs", type=int, default=3, help="rounds of one lone board and one gang of 16")
    return p.parse_args()


args = parse_args()
os.environ.setdefault("KORVO_WINDOWS_BUILD", args.windows_build)
os.environ.setdefault("KORVO_NATIVE_BUILD", args.native_build)
sys.path[:0] = [str(REPO / "tests" / "wine"), str(REPO / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import pattern  # noqa: E402


def device(mode, port):
    return f"\\USBserial\\COM{port}" if mode == "usb" else f"COM{port}"


def register(prefix):
    fixture = harness.windows_output("devfixture")
    ports = [["remove-all"]]
    for k in range(BOARDS):
        port = LINKS[0][2] + k
        ports.append(["add", f"ACPI\\PNP0501\\{k + 1}", "--friendly", f"Communications Port (COM{port})",
                      "--desc", "Communications Port", "--port-name", f"COM{port}"])
    for k in range(BOARDS):
        port = LINKS[1][2] + k
        ports.append(["add", f"USB\\VID_C0DE&PID_6124\\{k + 1:04}", "--friendly", f"QN37 Boot (COM{port})",
                      "--desc", "QN37 Boot", "--location", f"USB port {k + 1}", "--port-name", f"COM{port}",
                      "--no-interface"])
    for a in ports:
        result = prefix.run(fixture, a, traces=False)
        if result.returncode != 0:
            raise RuntimeError(f"devfixture {' '.join(a)} failed: {result}")


def gang(prefix, korvo, image, devices):
    result = prefix.run(korvo, ["--device", ",".join(devices), "--json", "load", harness.to_windows_path(image),
                                "--addr", "0x20000000", "--no-verify"], traces=False, timeout=300)
    records = [json.loads(line) for line in result.stdout.decode().splitlines() if line.startswith("{")]
    if result.returncode != 0 or len(records) != len(devices):
        raise RuntimeError(f"the gang run failed: {result}")
    return [r["bytes"] / r["transfer_seconds"] for r in records]


def main():
    status = 0
    board = harness.native_output("korvo-board-sim")
    with harness.WinePrefix("gang-bench") as prefix:
        register(prefix)
        korvo = prefix.install(harness.windows_output("korvo"), "C:\\bench\\")
        prefix.install(harness.windows_output("KORVO_DLL.DLL"), "C:\\bench\\")
        image = prefix.scratch_dir() / "image.bin"
        image.write_bytes(pattern(SIZE, 7))
        for mode, baud, first in LINKS:
            with ExitStack() as boards:
                for k in range(BOARDS):
                    boards.enter_context(BoardSim(board, mode=mode, link=str(prefix.com_port(first + k)), baud=baud,
                                                  log=False))
                names = [device(mode, first + k) for k in range(BOARDS)]
                alone, slowest = [], []
                for _ in range(args.runs):
                    alone.append(gang(prefix, korvo, image, names[:1])[0])
                    slowest.append(min(gang(prefix, korvo, image, names)))
            ratio = statistics.median(slowest) / statistics.median(alone)
            met = ratio >= GOAL
            status |= 0 if met else 1
            print(f"gang of {BOARDS} {mode} boards ({baud} baud), 64 KiB each: slowest "
                  f"{statistics.median(slowest) / 1024:.2f} KiB/s, one alone {statistics.median(alone) / 1024:.2f} "
                  f"KiB/s: ratio {ratio:.3f} (goal >= {GOAL}) {'met' if met else 'NOT met'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
