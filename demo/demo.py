#!/usr/bin/env python3
"""The demonstration behind `./run demo`: the korvo tool, as a user types it,
against simulated boards in a private Wine prefix.

korvo lists a plain serial board (COM5, 115200 baud), a boot device's USB
port (COM6) and a J-Link probe; then on each of them it loads the CRC-32
applet (ELF, from firmware/) and a data block with progress and
verification, starts the applet, reads the CRC it left in its mailbox and
compares it with the host's. Then it flashes an application into a
serial board's flash (`korvo info`, `korvo flash`), power-cycles the board
with boot from flash, and reads the sign the application left in RAM. A
table sums up what each link did.

Without firmware/ in the build the tool's own test image is loaded instead,
and nothing is computed on the boards.
"""
import os
import re
import subprocess
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "wine"), str(ROOT / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import REGSVR32, add_standard_ports, pattern  # noqa: E402

HOME = "C:\\korvo"
# The Cortex-M applet's layout (firmware/layout.h): vector table at its
# load address, mailbox 0x40 above it, data block further up.
LOAD = 0x20001000
MAILBOX = LOAD + 0x40
BLOCK = 0x20010000
DONE = 0x600DC0DE
BOOT_SIGN = 0x20020000  # where the flash application leaves its sign (firmware/layout.h)
PROBE_SERIAL = 600123456
LINKS = [
    # device, kind, how the simulator is set up, data block size
    ("COM5", "serial port", "board simulator, serial, 115200 baud", 16 * 1024),
    ("\\USBserial\\COM6", "boot USB port", "board simulator, USB, 460800 baud", 64 * 1024),
    ("\\jlink\\ARM0", "probe", f"substitute probe library, SN {PROBE_SERIAL}, Cortex-M4", 64 * 1024),
]


def section(title):
    print()
    print("== " + title, flush=True)


def applet():
    """The firmware's Cortex-M CRC applet, or the tool's test image."""
    built = harness.native_build_dir() / "firmware" / "crc32_cortex_m.elf"
    if built.exists():
        return built, True
    return harness.native_build_dir() / "tool" / "tests" / "fixtures" / "cortexm.elf", False


def emulator():
    """The native emulated core that the substitute probe library starts
    under Wine, when the build has one."""
    try:
        return harness.native_output("korvo-arm-core")
    except FileNotFoundError:
        return None


class Korvo:
    """Runs korvo.exe in the prefix from C:\\korvo, so that files go by
    their plain names. Progress goes straight to our standard error (a bar
    on a terminal); the results are captured and shown."""

    def __init__(self, prefix, env):
        self.prefix = prefix
        self.env = dict(prefix.env)
        self.env.update(env)
        self.cwd = prefix.unix_path(HOME)

    def __call__(self, *args, show=True):
        if show:
            text = " ".join(quote(a) for a in args).replace(" then ", " \\\n      then ")
            print("$ korvo " + text, flush=True)
        sys.stderr.flush()
        done = subprocess.run(["wine", HOME + "\\korvo.exe", *args], cwd=self.cwd, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=300)
        out = done.stdout.decode(errors="replace").replace("\r\n", "\n")
        if show:
            for line in out.splitlines():
                print("  " + line)
        return done.returncode, out


def quote(arg):
    return f"'{arg}'" if "\\" in arg or " " in arg else arg


def main():
    image, real_applet = applet()
    board = str(harness.native_output("korvo-board-sim"))
    results = []
    with harness.WinePrefix(tag="demo") as prefix:
        for name in ("korvo", "KORVO_DLL.DLL", "JLinkARM.dll", "devfixture"):
            src = harness.windows_output(name)
            prefix.install(src, HOME + "\\" + Path(src).name)
        home = prefix.unix_path(HOME)
        (home / image.name).write_bytes(image.read_bytes())
        scratch = prefix.scratch_dir()
        scenario = scratch / "probe.scenario"
        scenario.write_text(f"[probe {PROBE_SERIAL}]\nfamily = 14\nmem = 0x400E0740 0x8A5C07C1\n")
        env = {"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_PROBE_LOG": str(scratch / "probe.log")}
        core = emulator()
        if core:
            env["KORVO_ARM_CORE"] = str(core)  # the probe library's emulated core runs natively
        korvo = Korvo(prefix, env)

        print("korvo, the command-line tool of KORVO_DLL.DLL, against simulated boards under Wine")
        if not real_applet:
            print("(firmware/ is not in this build: the tool's test image is loaded and the boards compute nothing)")
        reg = prefix.run(REGSVR32, ["/s", HOME + "\\KORVO_DLL.DLL"], traces=False)
        print(f"KORVO_DLL.DLL registered with regsvr32 (exit {reg.returncode}); korvo.exe beside it in {HOME}")
        add_standard_ports(lambda exe, args: prefix.run(exe, args, traces=False), HOME + "\\devfixture.exe")

        serial = BoardSim(board, mode="serial", link=prefix.com_port(5), log=str(scratch / "com5.log"), baud=115200)
        usb = BoardSim(board, mode="usb", link=prefix.com_port(6), log=str(scratch / "com6.log"), baud=460800)
        with serial, usb:
            section("what is attached")
            for device, kind, setup, _ in LINKS:
                print(f"  {device:<18} {setup}")
            korvo("list")

            for device, kind, setup, size in LINKS:
                section(f"{device}: {setup}")
                block = pattern(size, len(results) + 1)
                name = f"block{len(results) + 1}.bin"
                (home / name).write_bytes(block)
                code, out = korvo("--device", device, "load", image.name,
                                  "then", "load", name, "--addr", hex(BLOCK),
                                  "then", "write", hex(MAILBOX), hex(BLOCK),
                                  "then", "write", hex(MAILBOX + 4), str(size),
                                  "then", "go", hex(LOAD),
                                  "then", "read", hex(MAILBOX + 8), "--width", "32",
                                  "then", "read", hex(MAILBOX + 12), "--width", "32")
                results.append(judge(device, kind, size, block, code, out, real_applet))
                print("  " + results[-1]["said"])

        if real_applet:
            results.append(flash_and_boot(korvo, board, prefix, home, scratch))

    section("summary")
    print(f"  {'device':<18} {'kind':<14} {'bytes':>7} {'seconds':>8} {'bytes/s':>9}  result")
    for r in results:
        print(f"  {r['device']:<18} {r['kind']:<14} {r['bytes']:>7} {r['seconds']:>8.2f} {r['rate']:>9.0f}  {r['result']}")
    ok = all(r["ok"] for r in results)
    print()
    print("all links did the main job" if ok and real_applet else
          "loaded and verified on every link" if ok else "a link failed: see above")
    return 0 if ok else 1


def flash_and_boot(korvo, board, prefix, home, scratch):
    """The application into the board's flash, a power cycle with boot from
    flash, and what the application left in RAM."""
    app = harness.native_build_dir() / "firmware" / "boot_cortex_m.bin"
    (home / app.name).write_bytes(app.read_bytes())
    flash_file = ["--flash-file", str(scratch / "com5.flash")]
    section("COM5: flash an application, power-cycle the board, boot from flash")
    with BoardSim(board, mode="serial", link=prefix.com_port(5), log=str(scratch / "flash1.log"), baud=115200,
                  extra_args=flash_file):
        korvo("--device", "COM5", "info")
        code, flash_out = korvo("--device", "COM5", "flash", app.name, "--addr", "0")
    flashed = code == 0 and "verified by CRC-32" in flash_out
    took = re.findall(r"flashed \d+ bytes in ([\d.]+) s", flash_out)
    seconds = float(took[0]) if took else 0.0
    print("  (power off; power on with --boot-flash: the board starts the application in flash)")
    with BoardSim(board, mode="serial", link=prefix.com_port(5), log=str(scratch / "flash2.log"), baud=115200,
                  extra_args=flash_file + ["--boot-flash"]) as booted:
        code, out = korvo("--device", "COM5", "read", hex(BOOT_SIGN), "--width", "32",
                          "then", "read", hex(BOOT_SIGN + 4), "16")
        ran = code == 0 and f"0x{BOOT_SIGN:08X}: 0x{DONE:08X}" in out and "|hello from flash|" in out
        booted_event = any("boot from flash at 00000000" in e for e in booted.events())
    ok = flashed and ran and booted_event
    said = ("the application ran from flash after the power cycle: 0x600DC0DE and \"hello from flash\" in RAM"
            if ok else "flashing or booting from flash failed: see above")
    print("  " + said)
    size = app.stat().st_size
    return {"device": "COM5 (flash)", "kind": "serial port", "bytes": size, "seconds": seconds,
            "rate": size / seconds if seconds else 0.0, "result": "ran from flash" if ok else "FAILED", "ok": ok, "said": said}


def judge(device, kind, size, block, code, out, real_applet):
    """The data block's transfer figures and the applet's answer."""
    loads = re.findall(r"loaded (\d+) bytes in ([\d.]+) s \(([\d.]+) (B|KiB|MiB)/s\)", out)
    values = re.findall(r"0x[0-9A-F]{8}: (0x[0-9A-F]{8})", out)
    seconds = float(loads[1][1]) if len(loads) == 2 else 0.0
    scale = {"B": 1, "KiB": 1024, "MiB": 1024 * 1024}
    rate = float(loads[1][2]) * scale[loads[1][3]] if len(loads) == 2 else 0.0
    row = {"device": device, "kind": kind, "bytes": size, "seconds": seconds, "rate": rate}
    host = zlib.crc32(block)
    if code != 0 or len(loads) != 2 or len(values) != 2:
        return dict(row, ok=False, result=f"failed (korvo exit {code})", said=f"korvo ended with exit code {code}")
    crc, flag = int(values[0], 16), int(values[1], 16)
    if not real_applet:
        return dict(row, ok=True, result="verified, not run",
                    said="image and block verified; this build's simulators do not run code")
    good = crc == host and flag == DONE
    said = (f"CRC-32 from the board 0x{crc:08X}, from the host 0x{host:08X}: "
            + ("they match" if good else "MISMATCH" if flag == DONE else f"the applet did not finish (0x{flag:08X})"))
    return dict(row, ok=good, result="CRC matches" if good else "CRC MISMATCH", said=said)


if __name__ == "__main__":
    sys.exit(main())
