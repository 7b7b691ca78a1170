#!/usr/bin/env python3
"""The fast serial path against the ROM route on the same simulated board:
korvo.exe under Wine, a Cortex-M board simulator on COM5 whose monitor is
paced at 115200 baud, 256 KiB written and verified each way in the same
run; each figure a ratio against the ROM route's time (measured once per
image: the line bounds it, about 45 s) of the loader's median.

  random data: ROM route time / loader time          goal >= 6
  a firmware image: ROM route time / loader time     goal >= 10
  the loader's line use while writing random data    goal >= 0.9

The ROM route is `korvo --rom load` (XMODEM-CRC blocks, a read-back
verify); the loader's is `korvo load` (the loader started through the DLL,
deflated blocks at the fastest rate that holds, a CRC-32 verify on the
target). Times are korvo's own (--json): the write and the verify, and for
the loader also its start (writing it through the monitor, the rate
settled). The line use is the line bytes the host sent while writing
(frames, resends and all) over what the line carries at its rate in that
time (rate / 10 bytes a second), measured on `load --no-verify`.

The firmware image is built here: newlib's C and maths libraries for a
Cortex-M4 (thumb, v7e-m, no FPU) linked whole (--whole-archive) behind a
vector table by arm-none-eabi-gcc -Os, objcopy'd to a raw binary, its first
256 KiB taken; as code and tables go it compresses as a real application's
does (raw deflate level 9 keeps about two thirds of it).

  bench/fast_bench.py [--windows-build DIR] [--native-build DIR] [--runs N]

Exit status 0 when every goal is met, 1 otherwise.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SIZE = 256 * 1024
RAM = 0x20040000  # clear of the loader's RAM (0x20030000-0x2003FFFF)
NEWLIB = Path("/usr/lib/arm-none-eabi/newlib/thumb/v7e-m/nofp")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--windows-build", default=str(REPO / "build" / "windows"))
    p.add_argument("--native-build", default=str(REPO / "build" / "native"))
    p.add_argument("--runs", type=int, default=3, help="rounds of the loader's transfers; their medians are taken")
    return p.parse_args()


args = parse_args()
os.environ.setdefault("KORVO_WINDOWS_BUILD", args.windows_build)
os.environ.setdefault("KORVO_NATIVE_BUILD", args.native_build)
sys.path[:0] = [str(REPO / "tests" / "wine"), str(REPO / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import KORVO_HOME, add_prefix_ports, install_korvo  # noqa: E402


def firmware_image():
    """256 KiB of a real Cortex-M image: newlib's libc and libm linked whole."""
    work = Path(tempfile.mkdtemp(prefix="fast-bench-"))
    try:
        (work / "image.ld").write_text(
            "SECTIONS { . = 0x00000000; .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } "
            ".data : { *(.data*) } /DISCARD/ : { *(.ARM.*) *(.comment) } }\n")
        (work / "vectors.c").write_text(
            "static void reset(void) { for (;;) {} }\n"
            "__attribute__((section(\".vectors\"), used)) void *const vectors[2] = {(void *)0x20010000, (void *)reset};\n")
        subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m4", "-mthumb", "-Os", "-nostdlib", "-nostartfiles",
                        "-T", "image.ld", "vectors.c", "-Wl,--whole-archive", str(NEWLIB / "libc.a"),
                        str(NEWLIB / "libm.a"), "-Wl,--no-whole-archive", "-Wl,--unresolved-symbols=ignore-all",
                        "-Wl,--allow-multiple-definition", "-o", "image.elf"], cwd=work, check=True)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "image.elf", "image.bin"], cwd=work, check=True)
        data = (work / "image.bin").read_bytes()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if len(data) < SIZE:
        raise RuntimeError(f"the firmware image holds only {len(data)} bytes")
    return data[:SIZE]


def main():
    board = harness.native_output("korvo-board-sim")
    images = {"random": random.Random(22).randbytes(SIZE), "firmware": firmware_image()}
    rows, met = [], True
    with harness.WinePrefix("fast-bench") as prefix:
        add_prefix_ports(prefix)
        install_korvo(prefix, probe_library=False)
        scratch = prefix.scratch_dir()
        files = {}
        for name, data in images.items():
            files[name] = scratch / f"{name}.bin"
            files[name].write_bytes(data)

        def korvo(*a):
            result = prefix.run(KORVO_HOME + "korvo.exe", ["--device", "COM5", "--json", *map(str, a)],
                                traces=False, timeout=900)
            if result.returncode != 0:
                raise RuntimeError(f"korvo {' '.join(map(str, a))}: {result}")
            return json.loads(result.stdout.decode().splitlines()[-1])

        def load(name, *options, rom=False):
            return korvo(*(["--rom"] if rom else []), "load", harness.to_windows_path(files[name]), "--addr",
                         hex(RAM), *options)

        def loader_seconds(record):
            if record["link"]["route"] != "loader":
                raise RuntimeError(f"the load took the {record['link']['route']} route")
            return record["seconds"] + record["link"]["start_seconds"]

        def row(figure, ratio, goal, detail):
            nonlocal met
            met = met and ratio >= goal
            rows.append(f"  {figure:<52} {ratio:7.3f}  (goal >= {goal}: {'met' if ratio >= goal else 'NOT met'})"
                        f"  {detail}")

        with BoardSim(board, mode="serial", link=str(prefix.com_port(5)), baud=115200, log=False):
            rom = {name: load(name, rom=True)["seconds"] for name in images}
            fast = {name: [] for name in images}
            uses, rates = [], set()
            for _ in range(args.runs):
                for name in images:
                    fast[name].append(loader_seconds(load(name)))
                written = load("random", "--no-verify")
                link = written["link"]
                rates.add(link["baud"])
                uses.append(link["sent"] / (link["baud"] / 10 * written["write"]["seconds"]))
            for name, goal in (("random", 6), ("firmware", 10)):
                median = statistics.median(fast[name])
                deflated = len(zlib.compress(images[name], 9)) / SIZE
                row(f"256 KiB of {name} data, written and verified", rom[name] / median, goal,
                    f"ROM route {rom[name]:.2f} s, loader {median:.2f} s (deflate keeps {deflated:.2f})")
            row("line use while writing random data", statistics.median(uses), 0.9,
                f"at {', '.join(str(r) for r in sorted(rates))} baud")

    print(f"the loader's fast serial path against the ROM route, Cortex-M board simulator paced at 115200 baud, "
          f"korvo.exe under Wine (the loader's medians of {args.runs} run(s)):")
    print("\n".join(rows))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
