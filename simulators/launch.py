#!/usr/bin/env python3
"""A simulated board or probe in one command, for trying the tool and the
DLL by hand (`./run board`, `./run probe`; README.md beside this file).

  launch.py board COMn [--usb] [--core NAME] [--baud N] [--prefix DIR]
      serves a board behind COMn of a Wine prefix until Ctrl-C: the port's
      link, a device for it in the Setup API (so that a scan lists it),
      korvo.exe and KORVO_DLL.DLL in C:\\korvo; the device goes at the end.
  launch.py probe [--core NAME] [--serial N] [--prefix DIR] [--reset]
      writes a probe scenario whose target keeps its state between host
      processes, and prints the environment that finds it.

Both print what a host needs as shell lines (`export ...`, comments with
`#`), so that `eval "$(./run probe)"` sets it.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "wine"), str(ROOT / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402

HOME = "C:\\korvo"
CORES = ("cortex-m", "cortex-m0", "cortex-m3", "cortex-m4", "arm7", "arm9", "cortex-a5")
# The probe's family and the chip identity that the DLL's connection reads.
PROBE_TARGETS = {
    "cortex-m": (14, "0x400E0740 0x29400000"),
    "arm7": (7, "0xFFFFF240 0x27000000"),
    "arm9": (9, "0xFFFFEE40 0x819A05A1"),
    "cortex-a5": (15, "0xFFFFF240 0x019607A0"),
}


def fail(text):
    print(f"run: {text}", file=sys.stderr)
    sys.exit(2)


def wine_env(prefix):
    env = dict(os.environ)
    env.update({"WINEPREFIX": str(prefix), "WINEDEBUG": "-all"})
    return env


def wine(prefix, *args, check=True):
    done = subprocess.run(["wine", *map(str, args)], env=wine_env(prefix), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if check and done.returncode != 0:
        fail(f"wine {' '.join(map(str, args))} failed: {done.stderr.decode(errors='replace').strip()}")
    return done


def prepare_prefix(prefix):
    """The prefix (made 32-bit when it does not exist yet) with korvo.exe and
    the DLL in C:\\korvo."""
    if not (prefix / "system.reg").exists():
        print(f"# making the Wine prefix {prefix} (a minute at most)", flush=True)
        env = wine_env(prefix)
        env["WINEARCH"] = "win32"
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
    home = prefix / "drive_c" / "korvo"
    home.mkdir(parents=True, exist_ok=True)
    for name in ("korvo", "KORVO_DLL.DLL"):
        src = harness.windows_output(name)
        shutil.copy2(src, home / src.name)


def boot_usb_vid():
    """The build's BOOT_USB_VID: the vendor ID that the scan takes for the
    boot device."""
    cache = harness.windows_build_dir() / "CMakeCache.txt"
    found = re.search(r"^BOOT_USB_VID:\w+=([0-9A-F]{4})$", cache.read_text(), re.M) if cache.exists() else None
    return found.group(1) if found else "C0DE"


def board(args):
    port = args.port.upper()
    number = re.fullmatch(r"COM(\d+)", port)
    if not number or int(number.group(1)) < 5:
        fail(f"'{args.port}': give COM5 or higher (Wine keeps the lower ones for its own)")
    n = int(number.group(1))
    prefix = args.prefix
    prepare_prefix(prefix)
    if args.usb:
        instance = f"USB\\VID_{boot_usb_vid()}&PID_6124\\SIM{n}"
        spec = ["--friendly", f"QN37 Boot ({port})", "--desc", "QN37 Boot", "--location", "USB port 1",
                "--port-name", port, "--no-interface"]
        name = f"\\USBserial\\{port}"
    else:
        instance = f"ACPI\\PNP0501\\SIM{n}"
        spec = ["--friendly", f"Communications Port ({port})", "--desc", "Communications Port",
                "--port-name", port]
        name = port
    fixture = harness.to_windows_path(str(harness.windows_output("devfixture")))
    wine(prefix, fixture, "add", instance, *spec)
    args.dir.mkdir(parents=True, exist_ok=True)
    log = args.log or args.dir / f"{port.lower()}.log"
    baud = args.baud if args.baud is not None else (0 if args.usb else 115200)
    extra = ["--core", args.core]
    if args.flash or args.boot_flash:
        # The flash file outlives the simulator: stopping and starting it again is a power cycle.
        extra += ["--flash", "default", "--flash-file", str(args.dir / f"{port.lower()}.flash")]
    if args.boot_flash:
        extra.append("--boot-flash")
    sim = BoardSim(harness.native_output("korvo-board-sim"), mode="usb" if args.usb else "serial",
                   link=str(prefix / "dosdevices" / port.lower()), log=str(log), baud=baud,
                   extra_args=extra)
    stopping = []
    # Ctrl-C too, also where the launcher was started with SIGINT ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stopping.append(1))
    try:
        sim.start()
        print(f"# {name}: a {'boot USB port' if args.usb else 'serial board'} on {args.core}, "
              f"{baud or 'unpaced'} baud, wire log {log}")
        if args.flash or args.boot_flash:
            print(f"# flash kept in {args.dir / (port.lower() + '.flash')}"
                  f"{', started from flash at power-on' if args.boot_flash else ''}")
        print(f"export WINEPREFIX={prefix}")
        print(f"# korvo.exe and KORVO_DLL.DLL are in {HOME}: wine '{HOME}\\korvo.exe' list")
        print("# serving until Ctrl-C", flush=True)
        while not stopping and sim.proc.poll() is None:
            try:
                sim.proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
    finally:
        sim.stop()
        wine(prefix, fixture, "remove", instance, check=False)
        print(f"# {name} is gone", flush=True)


def probe(args):
    family, chip = PROBE_TARGETS[args.core]
    args.dir.mkdir(parents=True, exist_ok=True)
    scenario, state = args.dir / "probe.scenario", args.dir / "probe.state"
    flash = f"flash = default\nflash_file = {args.dir / 'probe.flash'}\n" if args.flash else ""
    scenario.write_text(f"# written by ./run probe\nstate = {state}\n"
                        f"[probe {args.serial}]\nfamily = {family}\nmem = {chip}\n{flash}")
    if args.reset and state.exists():
        state.unlink()
    library = harness.windows_output("JLinkARM.dll")
    prepare_prefix(args.prefix)
    print(f"# \\jlink\\ARM0 (SN {args.serial}): a {args.core} target; it keeps what hosts wrote in "
          f"{state} (./run probe --reset, or deleting the file, starts it afresh)")
    print(f"export WINEPREFIX={args.prefix}")
    print(f"export KORVO_PROBE_SCENARIO={scenario}")
    print(f"export KORVO_JLINK_LIBRARY='{harness.to_windows_path(str(library))}'")
    print(f"export KORVO_ARM_CORE={harness.native_output('korvo-arm-core')}")
    print(f"# natively: export LD_LIBRARY_PATH={harness.native_output('libJLinkARM.so').parent}")
    print(f"# korvo.exe and KORVO_DLL.DLL are in {HOME}: wine '{HOME}\\korvo.exe' list")


def main():
    default_prefix = Path(os.environ.get("WINEPREFIX") or Path.home() / ".wine")
    parser = argparse.ArgumentParser(prog="./run", description="a simulated board or probe for trying korvo")
    parser.add_argument("--prefix", type=Path, default=default_prefix,
                        help="the Wine prefix (default: $WINEPREFIX, else ~/.wine)")
    parser.add_argument("--dir", type=Path, default=harness.native_build_dir().parent / "sim",
                        help="where the logs, the scenario and the probe's state go (default build/sim)")
    kinds = parser.add_subparsers(dest="kind", required=True)
    b = kinds.add_parser("board", help="a board behind a COM port, until Ctrl-C")
    b.add_argument("port", help="COM5 or higher")
    b.add_argument("--usb", action="store_true", help="the boot device's USB port instead of a serial line")
    b.add_argument("--core", choices=CORES, default="cortex-m", help="the core that Go runs code on")
    b.add_argument("--baud", type=int, help="line pacing (default 115200 serial, unpaced USB)")
    b.add_argument("--log", type=Path, help="the wire log (default comN.log in --dir)")
    b.add_argument("--flash", action="store_true",
                   help="the board's default NOR flash, kept in comN.flash in --dir across runs")
    b.add_argument("--boot-flash", action="store_true", help="with --flash: start the code in flash at power-on")
    b.add_argument("--prefix", type=Path, default=argparse.SUPPRESS)
    b.add_argument("--dir", type=Path, default=argparse.SUPPRESS)
    p = kinds.add_parser("probe", help="a J-Link probe and its target")
    p.add_argument("--core", choices=sorted(PROBE_TARGETS), default="cortex-m")
    p.add_argument("--serial", type=int, default=600123456)
    p.add_argument("--reset", action="store_true", help="the target starts afresh")
    p.add_argument("--flash", action="store_true", help="the target's default NOR flash, kept in probe.flash in --dir")
    p.add_argument("--prefix", type=Path, default=argparse.SUPPRESS)
    p.add_argument("--dir", type=Path, default=argparse.SUPPRESS)
    args = parser.parse_args()
    args.prefix, args.dir = args.prefix.resolve(), args.dir.resolve()
    board(args) if args.kind == "board" else probe(args)


if __name__ == "__main__":
    main()
