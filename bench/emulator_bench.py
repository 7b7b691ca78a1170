#!/usr/bin/env python3
"""How fast the simulators run real code, and what a run costs through the
DLL on each link kind.

  native:  emulated instructions per second (bench/emulator_bench.cpp):
           a loop to its budget in one run and in the probe's steps of
           1000, and the CRC-32 applet over 64 KiB, against the time the
           same 64 KiB take on a 115200-baud line.
  wine:    the 64 KiB CRC applet through KORVO_DLL.DLL (korvo_client): load
           the applet and the block, Go, read the status and the result,
           on the serial board paced at 115200 baud, the USB board unpaced
           and the substitute probe library (a Cortex-M4 target). "run" is
           the whole minus the same client doing only the loading: Go and
           the two reads.

Needs the native build (emulator_bench, korvo-board-sim, korvo-arm-core,
firmware) and the Windows build (run_bench, JLinkARM.dll):

  bench/emulator_bench.py [--windows-build DIR] [--native-build DIR] [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import zlib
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

SIZE = 65536
SCENARIO = "[probe 4]\nfamily = 14\nmem = 0x400E0740 0x29400000\n"


def block_crc():
    """The CRC of run_bench's 64 KiB block."""
    return zlib.crc32(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(SIZE)))


def timed(prefix, bench, kind, port, applet, env, runs):
    result = prefix.run(bench, [kind, port, applet, str(runs)], traces=False, env=env, timeout=300)
    words = result.stdout.decode().split()
    if result.returncode != 0 or len(words) != 8 or words[7] != "0" or int(words[5], 16) != block_crc():
        raise SystemExit(f"run_bench {kind}: {result}")
    return float(words[1]), float(words[3])


def main():
    native = subprocess.run([str(harness.native_output("emulator_bench")),
                             str(harness.native_output("crc32_cortex_m.bin").parent), str(args.runs)],
                            capture_output=True, text=True)
    if native.returncode != 0:
        raise SystemExit(native.stderr)
    print(native.stdout, end="")
    print()

    with harness.WinePrefix("emulator-bench") as prefix:
        scratch = prefix.scratch_dir()
        bench = prefix.install(harness.windows_output("run_bench"), "C:\\bench\\run_bench.exe")
        prefix.install(harness.windows_output("JLinkARM.dll"), "C:\\bench\\JLinkARM.dll")
        scenario = Path(scratch) / "scenario.txt"
        scenario.write_text(SCENARIO)
        env = {"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_ARM_CORE": str(harness.native_output("korvo-arm-core"))}
        applet = harness.to_windows_path(str(harness.native_output("crc32_cortex_m.bin")))
        serial = BoardSim(harness.native_output("korvo-board-sim"), mode="serial", link=str(prefix.com_port(5)),
                          log=False, baud=115200)
        usb = BoardSim(harness.native_output("korvo-board-sim"), mode="usb", link=str(prefix.com_port(6)),
                       log=False, baud=0)
        print(f"{'64 KiB CRC-32 applet through the product (median of ' + str(args.runs) + ')':56} "
              f"{'all, s':>8} {'load, s':>8} {'run, s':>8}")
        with serial, usb:
            for name, kind, port in (("serial board, 115200 baud", "serial", "COM5"),
                                     ("USB board, unpaced", "usb", "COM6"),
                                     ("probe, Cortex-M4, 1000 instructions per poll", "probe", "-")):
                load, run = timed(prefix, bench, kind, port, applet, env, args.runs)
                print(f"{name:56} {load + run:8.3f} {load:8.3f} {run:8.3f}")


if __name__ == "__main__":
    main()
