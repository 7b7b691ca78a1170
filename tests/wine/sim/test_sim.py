"""The simulators as separate host processes see them under Wine: what one
korvo.exe leaves in the substitute probe's target (its writes, the results
of code it started) the next one reads, until the state file is removed;
`./run board` and `./run probe` (simulators/launch.py) give a prefix a board
behind a COM port that the scan lists, and a probe through the environment
they print; natively, korvo opens a board by a link to its pty."""
import os
import re
import signal
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

import harness
from boardsim import BoardSim
from korvo_host import KORVO_HOME as HOME, install_korvo

LAUNCH = Path(__file__).resolve().parents[3] / "simulators" / "launch.py"

KORVO = HOME + "korvo.exe"
PROBE = "\\jlink\\ARM0"
LOAD, BOX, DATA = 0x20001000, 0x20001040, 0x20010000


class ProbeTargetBetweenProcesses(harness.WineTestCase):
    prefix_tag = "sim"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        install_korvo(cls.prefix)

    def setUp(self):
        super().setUp()
        self.state = self.scratch / "target.state"
        self.scenario = self.scratch / "probe.scenario"
        self.scenario.write_text(f"state = {self.state}\n[probe 4711]\nfamily = 14\n")

    def korvo(self, *args):
        env = {"KORVO_PROBE_SCENARIO": str(self.scenario),
               "KORVO_ARM_CORE": str(harness.native_output("korvo-arm-core"))}
        result = self.run_exe(KORVO, ["--device", PROBE, *map(str, args)], env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.decode().strip()

    def read(self, address):
        return self.korvo("read", f"0x{address:08X}", "--width", "32").split()[-1]

    def test_what_one_process_wrote_and_ran_the_next_one_reads(self):
        applet = harness.to_windows_path(str(harness.native_output("crc32_cortex_m.elf")))
        self.korvo("write", f"0x{DATA:08X}", "0x04030201", "then", "load", applet,
                   "then", "write", f"0x{BOX:08X}", f"0x{DATA:08X}", "then", "write", f"0x{BOX + 4:08X}", "4",
                   "then", "go", f"0x{LOAD:08X}")
        self.assertEqual(self.read(BOX + 12), "0x600DC0DE")
        self.assertEqual(self.read(BOX + 8), f"0x{zlib.crc32(bytes([1, 2, 3, 4])):08X}")
        self.assertEqual(self.read(DATA), "0x04030201")

        self.state.unlink()
        self.assertEqual(self.read(DATA), "0x00000000", "removing the file resets the target")


def exports(text):
    """The variables that a launcher's `export NAME=value` lines set."""
    found = re.findall(r"^export (\w+)=(.*)$", text, re.M)
    return {name: value.strip("'") for name, value in found}


class Launchers(harness.WineTestCase):
    prefix_tag = "launch"

    def launch(self, *args):
        return [sys.executable, str(LAUNCH), "--prefix", str(self.prefix.path), "--dir", str(self.scratch), *args]

    def korvo(self, *args, env=None):
        result = self.run_exe(KORVO, list(map(str, args)), env=env, timeout=60)
        return result.returncode, result.stdout.decode().replace("\r\n", "\n")

    def fixture_ports(self):
        return self.prefix.run(harness.windows_output("devfixture"), ["list"], traces=False).stdout.decode().split()

    def serving(self, launcher):
        """What a board launcher printed up to its "serving" line."""
        lines = []
        while not lines or not lines[-1].startswith("# serving"):
            line = launcher.stdout.readline()
            self.assertTrue(line, f"the launcher ended: {lines}")
            lines.append(line)
        return "".join(lines)

    def stop(self, launcher):
        launcher.send_signal(signal.SIGINT)
        rest = launcher.communicate(timeout=60)[0]
        self.assertEqual(launcher.returncode, 0, rest)

    def test_a_board_is_listed_behind_its_port_and_served_until_stopped(self):
        launcher = subprocess.Popen(self.launch("board", "COM7", "--usb"), stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(exports(self.serving(launcher)), {"WINEPREFIX": str(self.prefix.path)})
            code, listed = self.korvo("list")
            self.assertEqual(code, 0, listed)
            self.assertRegex(listed, r"\\USBserial\\COM7 +boot USB port")
            self.assertEqual(self.korvo("write", "0x20000000", "0x12345678", "then",
                                        "read", "0x20000000", "--width", "32")[1].split()[-1], "0x12345678")
        finally:
            self.stop(launcher)
        self.assertEqual(self.fixture_ports(), [], "the device goes with the board")
        self.assertFalse(self.prefix.com_port(7).is_symlink())

    def test_a_flashed_board_runs_its_application_after_a_power_cycle(self):
        app = harness.to_windows_path(str(harness.native_output("boot_cortex_m.elf")))
        launcher = subprocess.Popen(self.launch("board", "COM8", "--flash"), stdout=subprocess.PIPE, text=True)
        try:
            self.serving(launcher)
            code, _ = self.korvo("--device", "COM8", "flash", app)
            self.assertEqual(code, 0)
        finally:
            self.stop(launcher)
        self.assertTrue((self.scratch / "com8.flash").exists())

        launcher = subprocess.Popen(self.launch("board", "COM8", "--boot-flash"), stdout=subprocess.PIPE, text=True)
        try:
            self.assertIn("started from flash at power-on", self.serving(launcher))
            code, out = self.korvo("--device", "COM8", "read", "0x20020000", "--width", "32",
                                   "then", "read", "0x20020004", "16")
            self.assertEqual(code, 0, out)
            self.assertIn("0x600DC0DE", out)
            self.assertIn("|hello from flash|", out)
        finally:
            self.stop(launcher)

    def test_a_probe_is_found_through_the_environment_printed(self):
        printed = subprocess.run(self.launch("probe", "--core", "arm9"), stdout=subprocess.PIPE, text=True,
                                 check=True).stdout
        env = exports(printed)
        self.assertEqual(sorted(env), ["KORVO_ARM_CORE", "KORVO_JLINK_LIBRARY", "KORVO_PROBE_SCENARIO",
                                       "WINEPREFIX"])
        self.assertEqual(self.korvo("list", env=env)[1].split()[3:5], ["\\jlink\\ARM0\\SN:600123456", "probe"])
        self.assertEqual(self.korvo("write", "0x00300000", "0xCAFE", env=env)[0], 0)
        self.assertEqual(self.korvo("read", "0x00300000", "--width", "32", env=env)[1].split()[-1], "0x0000CAFE")
        subprocess.run(self.launch("probe", "--core", "arm9", "--reset"), stdout=subprocess.DEVNULL, check=True)
        self.assertEqual(self.korvo("read", "0x00300000", "--width", "32", env=env)[1].split()[-1], "0x00000000")


class NativeDeviceNode(unittest.TestCase):
    def test_korvo_opens_a_board_by_a_link_to_its_pty(self):
        with BoardSim(harness.native_output("korvo-board-sim"), mode="serial", baud=0) as board:
            # As socat makes one; short: the product takes device names of
            # up to 27 characters.
            link = Path(f"/tmp/ttyV{os.getpid()}")
            link.symlink_to(board.pty)
            self.addCleanup(link.unlink)
            korvo = str(harness.native_build_dir() / "tool" / "korvo")
            done = subprocess.run([korvo, "--device", str(link), "write", "0x20000000", "0x5A",
                                   "then", "read", "0x20000000", "--width", "32"], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.split()[-1], "0x0000005A")


if __name__ == "__main__":
    unittest.main()
