#!/usr/bin/env python3
"""What korvo's chunked load costs: through the DLL under Wine, against
korvo-board-sim pacing at 115200 baud on a serial port, a 64 KiB `korvo
load --no-verify` (4 KiB calls, for its progress) against one single
QN37Boot_Write_Data of the same block, alternating in the same run. The
figure is the ratio of their throughputs (medians); the goal is at least
0.97.

  bench/tool_chunking.py [--windows-build DIR] [--native-build DIR] [--runs N]

Exit status 0 when the goal is met, 1 otherwise.
"""

import argparse
import os
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SIZE = 64 * 1024
RAM = 0x20000000
GOAL = 0.97


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--windows-build", default=str(REPO / "build" / "windows"))
    p.add_argument("--native-build", default=str(REPO / "build" / "native"))
    p.add_argument("--runs", type=int, default=3, help="pairs of transfers; the medians are compared")
    return p.parse_args()


args = parse_args()
os.environ.setdefault("KORVO_WINDOWS_BUILD", args.windows_build)
os.environ.setdefault("KORVO_NATIVE_BUILD", args.native_build)
sys.path[:0] = [str(REPO / "tests" / "wine"), str(REPO / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import add_prefix_ports, pattern  # noqa: E402


def main():
    board = harness.native_output("korvo-board-sim")
    with harness.WinePrefix("tool-bench") as prefix:
        add_prefix_ports(prefix)
        home = "C:\\bench\\"
        bench = prefix.install(harness.windows_output("tool_chunk_bench"), home)
        prefix.install(harness.windows_output("KORVO_DLL.DLL"), home)
        image = prefix.scratch_dir() / "image.bin"
        image.write_bytes(pattern(SIZE, 7))
        with BoardSim(board, mode="serial", link=str(prefix.com_port(5)), baud=115200, log=False):
            result = prefix.run(bench, ["COM5", harness.to_windows_path(image), hex(RAM), str(args.runs)],
                                traces=False, timeout=60 + 30 * args.runs)
    lines = result.stdout.decode().split("\n")
    pairs = [line.split() for line in lines if line.startswith("SINGLE ")]
    if result.returncode != 0 or len(pairs) != args.runs:
        print(f"tool_chunk_bench failed: {result}")
        return 1
    single = statistics.median(float(p[1]) for p in pairs)
    chunked = statistics.median(float(p[3]) for p in pairs)
    ratio = single / chunked
    print(f"64 KiB at 115200 baud, serial, through the DLL ({args.runs} runs, medians):")
    print(f"  one QN37Boot_Write_Data      {SIZE / single:8.0f} B/s  ({single:.3f} s)")
    print(f"  korvo load, 4 KiB calls      {SIZE / chunked:8.0f} B/s  ({chunked:.3f} s)")
    print(f"  ratio {ratio:.3f} (goal {GOAL}): {'met' if ratio >= GOAL else 'NOT met'}")
    return 0 if ratio >= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
