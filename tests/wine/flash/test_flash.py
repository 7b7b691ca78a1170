"""korvo.exe's flash commands under Wine against the board simulator's NOR
flash (serial COM5, the boot device's USB port COM6; Cortex-M and ARM
cores): flash, power-cycle the board, read back equals the image; a partly
touched sector keeps its other bytes; a locked sector fails with exit 3 and
the sector named; power lost while programming, then flashing again; an
algorithm built from the firmware README's recipe; JSON."""

import json
import subprocess
import unittest
from pathlib import Path

import harness
from boardsim import BoardSim
from korvo_host import KORVO_HOME as HOME, add_prefix_ports, install_korvo, pattern

KORVO = HOME + "korvo.exe"
SOURCE = Path(__file__).resolve().parents[3]
LINKS = (("serial", "COM5", 5), ("usb", "\\USBserial\\COM6", 6))
CORES = (("cortex-m4", 0x00000000), ("arm9", 0x01000000))


def recipe_command():
    """The compiler line of firmware/README.md's recipe, continuation lines joined."""
    text = (SOURCE / "firmware" / "README.md").read_text()
    start = text.index("    arm-none-eabi-gcc", text.index("### A flash algorithm of your own"))
    lines = []
    for line in text[start:].splitlines():
        lines.append(line.rstrip("\\").strip())
        if not line.endswith("\\"):
            break
    return " ".join(lines)


class FlashCase(harness.WineTestCase):
    prefix_tag = "flash"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_prefix_ports(cls.prefix)
        install_korvo(cls.prefix)

    def setUp(self):
        super().setUp()
        self.sim = None

    def power_on(self, mode, port, core, *options):
        """A board whose flash lives in a file of the test's, across power cycles."""
        self.sim = BoardSim(harness.native_output("korvo-board-sim"), mode=mode,
                            link=str(self.prefix.com_port(port)), log=str(self.scratch / f"{mode}.log"), baud=0,
                            extra_args=["--core", core, "--flash-file", str(self.scratch / f"{mode}-{core}.flash"),
                                        *options])
        self.sim.start()
        self.addCleanup(self.sim.stop)
        return self.sim

    def power_off(self):
        return self.sim.stop()

    def korvo(self, *args, timeout=120):
        args = [harness.to_windows_path(a) if isinstance(a, Path) else str(a) for a in args]
        env = {"KORVO_ARM_CORE": str(harness.native_output("korvo-arm-core"))}
        if getattr(self, "scenario", None):
            env["KORVO_PROBE_SCENARIO"] = str(self.scenario)
        return self.run_exe(KORVO, args, timeout=timeout, env=env)

    def probe_target(self, *keys):
        """A probe's target whose flash lives in a file: every korvo.exe is a
        new process, so each run powers it up afresh from the file."""
        self.scenario = self.scratch / "probe.scenario"
        lines = ["[probe 600123456]", "family = 14", f"flash_file = {self.scratch / 'probe.flash'}"]
        lines += list(keys) or ["flash = default"]
        self.scenario.write_text("\n".join(lines) + "\n")

    def ok(self, *args, **kw):
        result = self.korvo(*args, **kw)
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.decode()

    def flash_bytes(self, device, address, size):
        back = self.scratch / "back.bin"
        self.ok("--device", device, "read", hex(address), size, "-o", back, "--quiet")
        return back.read_bytes()

    def test_flash_survives_a_power_cycle_and_a_partly_touched_sector_keeps_its_bytes(self):
        image, patch = pattern(20 * 1024, 1), pattern(300, 2)
        (self.scratch / "app.bin").write_bytes(image)
        (self.scratch / "patch.bin").write_bytes(patch)
        for mode, device, port in LINKS:
            for core, base in CORES:
                with self.subTest(link=mode, core=core):
                    self.power_on(mode, port, core)
                    out = json.loads(self.ok("--device", device, "flash", self.scratch / "app.bin", "--addr", base,
                                             "--json"))
                    self.assertEqual(out["sectors_erased"], 5)
                    self.assertEqual(out["pages_programmed"], 80)
                    self.assertEqual(set(out["phases"]), {"erase", "program", "verify"})
                    self.assertEqual(out["chip_id"], 0x4B570001 if base == 0 else 0x4B570101)
                    self.assertEqual(self.power_off(), 0)

                    self.power_on(mode, port, core)
                    self.assertEqual(self.flash_bytes(device, base, len(image)), image)
                    out = self.ok("--device", device, "flash", self.scratch / "patch.bin", "--addr", base + 0x1100)
                    self.assertIn("erased 1 sector(s)", out)
                    self.assertEqual(self.power_off(), 0)

                    self.power_on(mode, port, core)
                    expected = bytearray(image[0x1000:0x2000])
                    expected[0x100:0x100 + len(patch)] = patch
                    self.assertEqual(self.flash_bytes(device, base + 0x1000, 0x1000), bytes(expected))
                    self.power_off()

    def test_a_locked_sector_fails_with_exit_3_naming_it(self):
        (self.scratch / "app.bin").write_bytes(pattern(0x20000, 3))
        for mode, device, port in LINKS:
            with self.subTest(link=mode):
                self.power_on(mode, port, "cortex-m4", "--flash", "lock=17")
                result = self.korvo("--device", device, "flash", self.scratch / "app.bin", "--addr", "0x10000")
                self.assertEqual(result.returncode, 3, result)
                self.assertIn("EraseSector(0x00020000) returned 4: sector 17 (0x00020000-0x0002FFFF) was not erased",
                              result.stderr.decode())
                self.power_off()

    def test_power_lost_while_programming_then_flashing_again_succeeds(self):
        image = pattern(0x8000, 4)
        (self.scratch / "app.bin").write_bytes(image)
        for mode, device, port in LINKS:
            with self.subTest(link=mode):
                self.power_on(mode, port, "cortex-m4", "--flash-fault", "power-loss=40")
                result = self.korvo("--device", device, "flash", self.scratch / "app.bin", "--addr", "0")
                self.assertEqual(result.returncode, 3, result)
                self.assertEqual(self.power_off(), 3)
                self.power_on(mode, port, "cortex-m4")
                self.assertIn("verified by CRC-32", self.ok("--device", device, "flash", self.scratch / "app.bin",
                                                            "--addr", "0"))
                self.power_off()
                self.power_on(mode, port, "cortex-m4")
                self.assertEqual(self.flash_bytes(device, 0, len(image)), image)
                self.power_off()

    def test_an_algorithm_built_from_the_recipe_flashes_the_board(self):
        work = self.scratch / "mine"
        work.mkdir()
        (work / "firmware").symlink_to(SOURCE / "firmware")
        (work / "my_flash.c").write_bytes((SOURCE / "firmware" / "example_flash.c").read_bytes())
        subprocess.run(recipe_command(), shell=True, cwd=work, check=True)
        image = pattern(0x1234, 5)
        (self.scratch / "app.bin").write_bytes(image)
        self.power_on("serial", 5, "cortex-m4")
        self.ok("--device", "COM5", "flash", self.scratch / "app.bin", "--addr", "0x10100",
                "--algo", work / "my_flash.FLM", "--ram", "0x20000400:0xFC00")
        self.power_off()
        self.power_on("serial", 5, "cortex-m4")
        self.assertEqual(self.flash_bytes("COM5", 0x10100, len(image)), image)

    def test_the_probe_flashes_keeps_bytes_and_fails_on_a_locked_sector(self):
        probe = "\\jlink\\ARM0"
        image, patch = pattern(20 * 1024, 6), pattern(300, 7)
        (self.scratch / "app.bin").write_bytes(image)
        (self.scratch / "patch.bin").write_bytes(patch)
        self.probe_target()
        self.assertIn("verified by CRC-32", self.ok("--device", probe, "flash", self.scratch / "app.bin", "--addr", 0))
        self.ok("--device", probe, "flash", self.scratch / "patch.bin", "--addr", 0x1100)
        expected = bytearray(image)
        expected[0x1100:0x1100 + len(patch)] = patch
        self.assertEqual(self.flash_bytes(probe, 0, len(image)), bytes(expected))

        self.probe_target("flash = lock=17")
        (self.scratch / "big.bin").write_bytes(pattern(0x20000, 8))
        result = self.korvo("--device", probe, "flash", self.scratch / "big.bin", "--addr", "0x10000")
        self.assertEqual(result.returncode, 3, result)
        self.assertIn("EraseSector(0x00020000) returned 4: sector 17", result.stderr.decode())

        self.probe_target("flash = default", "flash_fault = power-loss=40")
        result = self.korvo("--device", probe, "flash", self.scratch / "big.bin", "--addr", "0")
        self.assertEqual(result.returncode, 3, result)
        self.probe_target()
        self.ok("--device", probe, "flash", self.scratch / "big.bin", "--addr", "0")
        self.assertEqual(self.flash_bytes(probe, 0, 0x20000), pattern(0x20000, 8))


if __name__ == "__main__":
    unittest.main()
