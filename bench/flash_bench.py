#!/usr/bin/env python3
"""What flashing costs against loading RAM over the same link: korvo.exe
under Wine against the board simulator's flash (Cortex-M), 256 KiB each,
alternating in the same run; each figure a ratio of medians.

  flash / load, serial at 115200 baud   goal >= 0.95 (the line is the limit)
  CRC verify / read-back verify, serial goal <  0.02
  flash / load, USB at 921600 baud      goal >= 0.8
  flash / load, probe                   goal >= 0.8

Times are korvo's own (--json): the whole flash command after the device
is open (identity, runner, erase, program, CRC verify) against the load
phase of `korvo load --no-verify`.

  bench/flash_bench.py [--windows-build DIR] [--native-build DIR] [--runs N]

Exit status 0 when every goal is met, 1 otherwise.
"""

import argparse
import json
import os
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SIZE = 256 * 1024
RAM = 0x20010000  # clear of the RAM the flash algorithm uses


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--windows-build", default=str(REPO / "build" / "windows"))
    p.add_argument("--native-build", default=str(REPO / "build" / "native"))
    p.add_argument("--runs", type=int, default=1, help="rounds of each transfer; the medians are compared")
    p.add_argument("--links", default="serial,usb,probe", help="which links to measure, comma-separated")
    return p.parse_args()


args = parse_args()
os.environ.setdefault("KORVO_WINDOWS_BUILD", args.windows_build)
os.environ.setdefault("KORVO_NATIVE_BUILD", args.native_build)
sys.path[:0] = [str(REPO / "tests" / "wine"), str(REPO / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import KORVO_HOME, add_prefix_ports, install_korvo, pattern  # noqa: E402

HOME = KORVO_HOME
PROBE_SCENARIO = "[probe 600123456]\nfamily = 14\nflash = default\n"


def main():
    board = harness.native_output("korvo-board-sim")
    rows, met = [], True
    with harness.WinePrefix("flash-bench") as prefix:
        add_prefix_ports(prefix)
        install_korvo(prefix)
        scratch = prefix.scratch_dir()
        image = scratch / "image.bin"
        image.write_bytes(pattern(SIZE, 9))
        scenario = scratch / "probe.scenario"
        scenario.write_text(PROBE_SCENARIO)
        probe_env = {"KORVO_PROBE_SCENARIO": str(scenario),
                     "KORVO_ARM_CORE": os.environ.get("KORVO_ARM_CORE") or str(harness.native_output("korvo-arm-core"))}

        def korvo(device, *a, env=None, common=()):
            result = prefix.run(HOME + "korvo.exe", ["--device", device, *common, "--json", *map(str, a)], traces=False,
                                timeout=600, env=env)
            if result.returncode != 0:
                raise RuntimeError(f"korvo {' '.join(map(str, a))}: {result}")
            return json.loads(result.stdout.decode().splitlines()[-1])

        # `common`: options for the whole line (the serial pair keeps the
        # ROM route for both, so that flash and load go the same way).
        def pair(device, env=None, readback=False, common=()):
            flashes, loads, crc, back = [], [], [], []
            for _ in range(args.runs):
                f = korvo(device, "flash", harness.to_windows_path(image), "--addr", "0", env=env, common=common)
                flashes.append(f["seconds"])
                crc.append(f["phases"]["verify"]["seconds"])
                loads.append(korvo(device, "load", harness.to_windows_path(image), "--addr", hex(RAM),
                                   "--no-verify", env=env, common=common)["seconds"])
                if readback:
                    r = korvo(device, "flash", harness.to_windows_path(image), "--addr", "0", "--verify",
                              "readback", env=env, common=common)
                    back.append(r["phases"]["verify"]["seconds"])
            return statistics.median(flashes), statistics.median(loads), statistics.median(crc), (
                statistics.median(back) if back else None)

        def row(figure, ratio, goal, above, detail):
            nonlocal met
            ok = ratio >= goal if above else ratio < goal
            met = met and ok
            rows.append(f"  {figure:<44} {ratio:7.3f}  (goal {'>=' if above else '<'} {goal}: "
                        f"{'met' if ok else 'NOT met'})  {detail}")

        links = args.links.split(",")
        if "serial" in links:
            with BoardSim(board, mode="serial", link=str(prefix.com_port(5)), baud=115200, log=False,
                          extra_args=["--flash-file", str(scratch / "serial.flash")]):
                flash, load, crc, back = pair("COM5", readback=True, common=("--rom",))
            row("serial 115200: flash / load of 256 KiB", load / flash, 0.95, True,
                f"flash {flash:.2f} s, load {load:.2f} s")
            row("serial 115200: CRC verify / read-back verify", crc / back, 0.02, False,
                f"CRC {crc:.3f} s, read back {back:.2f} s")

        if "usb" in links:
            with BoardSim(board, mode="usb", link=str(prefix.com_port(6)), baud=921600, log=False,
                          extra_args=["--flash-file", str(scratch / "usb.flash")]):
                flash, load, _, _ = pair("\\USBserial\\COM6")
            row("USB 921600: flash / load of 256 KiB", load / flash, 0.8, True,
                f"flash {flash:.2f} s, load {load:.3f} s")

        try:
            if "probe" not in links:
                raise LookupError
            flash, load, _, _ = pair("\\jlink\\ARM0", env=probe_env)
            row("probe: flash / load of 256 KiB", load / flash, 0.8, True, f"flash {flash:.2f} s, load {load:.3f} s")
        except LookupError:
            pass
        except RuntimeError as e:
            met = False
            rows.append(f"  probe: flash / load of 256 KiB: did not run ({str(e).splitlines()[0][:160]})")

    print(f"korvo flash against korvo load, 256 KiB, Cortex-M board simulator, through the DLL under Wine "
          f"({args.runs} run(s), medians); ratios of throughputs:")
    print("\n".join(rows))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
