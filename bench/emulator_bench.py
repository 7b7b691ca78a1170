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
firmware) and the Windows build (KORVO_DLL.DLL, korvo_client, JLinkARM.dll):

  bench/emulator_bench.py [--windows-build DIR] [--native-build DIR] [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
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
from korvo_host import pattern, prepare_host  # noqa: E402

SIZE, SEED = 65536, 5
LOAD, DATA = 0x20001000, 0x20010000  # firmware/layout.h, Cortex-M
BOX = LOAD + 0x40
SCENARIO = "[probe 4]\nfamily = 14\nmem = 0x400E0740 0x29400000\n"


def commands(device, applet, run):
    c = [f"open {device}", f"write_data @ 0x{LOAD:08X} file:{applet}", f"write_data @ 0x{DATA:08X} pattern:{SIZE}:{SEED}",
         f"write_int @ 0x{DATA:08X} 0x{BOX:08X}", f"write_int @ {SIZE} 0x{BOX + 4:08X}"]
    if run:
        c += [f"go @ 0x{LOAD:08X}", f"read_int @ 0x{BOX + 12:08X}", f"read_int @ 0x{BOX + 8:08X}"]
    return c + ["close @"]


def timed(prefix, client, dll, device, applet, run, env):
    start = time.monotonic()
    result = prefix.run(client, ["--register", dll, "scan", *commands(device, applet, run)], traces=False,
                        env=env, timeout=300)
    seconds = time.monotonic() - start
    out = result.stdout.decode().splitlines()
    if result.returncode != 0:
        raise SystemExit(f"client failed: {result}")
    if run:
        expected = f"VALUE 0x{zlib.crc32(pattern(SIZE, SEED)):08X} ERR 0"
        if out[-2] != expected:
            raise SystemExit(f"{device}: the applet's result is {out[-2]!r}, not {expected!r}")
    return seconds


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
        dll, client = prepare_host(prefix, "C:\\bench\\")
        prefix.install(harness.windows_output("JLinkARM.dll"), "C:\\bench\\JLinkARM.dll")
        scenario = Path(scratch) / "scenario.txt"
        scenario.write_text(SCENARIO)
        env = {"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_ARM_CORE": str(harness.native_output("korvo-arm-core"))}
        applet = harness.to_windows_path(str(harness.native_output("crc32_cortex_m.bin")))
        serial = BoardSim(harness.native_output("korvo-board-sim"), mode="serial", link=str(prefix.com_port(5)),
                          log=False, baud=115200)
        usb = BoardSim(harness.native_output("korvo-board-sim"), mode="usb", link=str(prefix.com_port(6)),
                       log=False, baud=0)
        print(f"{'64 KiB CRC-32 applet through the DLL (median of ' + str(args.runs) + ')':52} "
              f"{'all, s':>8} {'run, s':>8} {'load, s':>8}")
        with serial, usb:
            for name, device in (("serial board, 115200 baud", "COM5"), ("USB board, unpaced", "\\USBserial\\COM6"),
                                 ("probe, Cortex-M4, 1000 instructions per poll", "\\jlink\\ARM0")):
                whole = statistics.median(timed(prefix, client, dll, device, applet, True, env) for _ in range(args.runs))
                load = statistics.median(timed(prefix, client, dll, device, applet, False, env)
                                         for _ in range(args.runs))
                print(f"{name:52} {whole:8.3f} {whole - load:8.3f} {load:8.3f}")


if __name__ == "__main__":
    main()
