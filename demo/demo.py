#!/usr/bin/env python3
"""The demonstration behind `./run demo`.

Everything a host sees, against simulated boards, in a private Wine prefix:
the DLL registers itself, a scan lists a plain serial board (COM5), a boot
device's USB port (COM6) and a J-Link probe, and on each link an image is
loaded into RAM, read back and verified, a word is written and read, and the
code is started. The DLL's own traces are shown as the debugger sees them.
"""
import os
import sys
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "wine"), str(ROOT / "tests" / "support")]

import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import REGSVR32, add_standard_ports, pattern  # noqa: E402

RAM = 0x20000000
SERIAL_IMAGE = 8 * 1024     # XMODEM at 115200 baud: a few seconds
USB_IMAGE = 256 * 1024


def section(title):
    print()
    print("== " + title)


def show(result, commands):
    """Prints each command next to the client's answer."""
    lines = result.stdout.decode(errors="replace").splitlines()
    it = iter(lines)
    for command in commands:
        answer = next(it, "(no answer)")
        print(f"  > {command:<48} {answer}")
        if command == "scan" and answer.startswith("SCAN "):
            for _ in range(int(answer.split()[1])):
                print(f"  {'':<50} {next(it, '')}")


def main():
    client = harness.windows_output("korvo_client")
    dll = harness.windows_output("KORVO_DLL.DLL")
    dllinfo = harness.windows_output("dllinfo")
    fixture = harness.windows_output("devfixture")
    probe_dll = harness.windows_output("JLinkARM.dll")
    board = str(harness.native_output("korvo-board-sim"))

    with harness.WinePrefix(tag="demo") as prefix:
        home = "C:\\korvo"
        for src in (client, dll, dllinfo, fixture, probe_dll):
            prefix.install(src, home + "\\" + Path(src).name)
        section("the DLL as a host loads it")
        info = prefix.run(home + "\\dllinfo.exe", [home + "\\KORVO_DLL.DLL"], traces=False)
        sys.stdout.write(info.stdout.decode(errors="replace"))
        reg = prefix.run(REGSVR32, ["/s", home + "\\KORVO_DLL.DLL"], traces=False)
        print(f"  regsvr32 /s KORVO_DLL.DLL -> exit {reg.returncode}")

        scratch = prefix.scratch_dir()
        serial = BoardSim(board, mode="serial", link=prefix.com_port(5), log=str(scratch / "com5.log"), baud=115200)
        usb = BoardSim(board, mode="usb", link=prefix.com_port(6), log=str(scratch / "com6.log"), baud=0)
        scenario = scratch / "probe.scenario"
        scenario.write_text(
            "[probe 600123456]\n"
            "family = 14                 # Cortex-M4\n"
            "mem = 0x400E0740 0x8A5C07C1  # chip ID\n"
            "go_return_after = 50\n")
        env = {"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_PROBE_LOG": str(scratch / "probe.log")}

        section("simulated devices")
        with serial, usb:
            print(f"  COM5: board simulator, serial mode, 115200 baud ({serial.pty})")
            print(f"  COM6: board simulator, USB mode ({usb.pty})")
            print("  J-Link probe SN 600123456 with a Cortex-M4 target (substitute JLinkARM.dll)")
            add_standard_ports(lambda exe, args: prefix.run(exe, args, traces=False), home + "\\devfixture.exe")

            serial_image = pattern(SERIAL_IMAGE, 1)
            usb_image = pattern(USB_IMAGE, 2)
            probe_image = pattern(64 * 1024, 3)
            plan = [
                ("scan", None),
                ("open COM5", None),
                (f"write_data @ 0x{RAM:08X} pattern:{SERIAL_IMAGE}:1", None),
                (f"read_data @ 0x{RAM:08X} {SERIAL_IMAGE}", serial_image),
                ("write_int @ 0x12345678 0x20010000", None),
                ("read_int @ 0x20010000", None),
                (f"go @ 0x{RAM:08X}", None),
                ("close @", None),
                ("open \\USBserial\\COM6", None),
                (f"write_data @ 0x{RAM:08X} pattern:{USB_IMAGE}:2", None),
                (f"read_data @ 0x{RAM:08X} {USB_IMAGE}", usb_image),
                ("read_short @ 0x20000002", None),
                ("close @", None),
                ("open \\jlink\\ARM0", None),
                (f"write_data @ 0x{RAM:08X} pattern:{len(probe_image)}:3", None),
                (f"read_data @ 0x{RAM:08X} {len(probe_image)}", probe_image),
                (f"go @ 0x{RAM:08X}", None),
                ("read_int @ 0x13", "misaligned"),
                ("close @", None),
                ("read_int @ 0x20000000", "closed"),
            ]
            commands = [c for c, _ in plan]
            section("a host script through CoCreateInstance and the IKORVODLL vtable")
            started = time.monotonic()
            result = prefix.run(home + "\\korvo_client.exe", [], input="\n".join(commands).encode() + b"\n",
                                env=env, timeout=120)
            elapsed = time.monotonic() - started
            show(result, commands)
            print(f"  ({elapsed:.1f} s, client exit {result.returncode})")

            section("verification of every image read back")
            answers = [l for l in result.stdout.decode(errors="replace").splitlines() if not l.startswith("DEV ")]
            ok = result.returncode == 0
            for (command, expected), answer in zip(plan, answers):
                if expected == "misaligned":
                    good = answer.endswith("ERR 61442")
                    ok &= good
                    print(f"  a word read at an odd address is refused: {answer}")
                    continue
                if expected == "closed":
                    good = answer.endswith("ERR 61441")
                    ok &= good
                    print(f"  the closed handle is no longer accepted: {answer}")
                    continue
                if expected is None:
                    continue
                crc = f"{zlib.crc32(expected):08X}"
                good = answer.startswith(f"DATA {len(expected)} {crc} ERR 0")
                ok &= good
                print(f"  {command.split()[2]} x {len(expected)} bytes: expected CRC-32 {crc}: "
                      f"{'verified' if good else 'MISMATCH: ' + answer}")
            for answer in answers:
                if answer.startswith("ERR ") and answer != "ERR 0":
                    ok = False

        section(f"the DLL's traces ({len(result.traces)} lines; first 40)")
        for trace in result.traces[:40]:
            print("  | " + trace.decode("latin-1").replace("\n", "\\n").replace("\r", "\\r"))
        section("bytes on the wire at COM5 (first exchanges)")
        for direction, data in serial.exchanges()[:12]:
            text = data[:40]
            print(f"  {direction} {text!r}{' ...' if len(data) > 40 else ''}")
        print()
        print("demo:", "everything verified" if ok else "SOMETHING FAILED")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
