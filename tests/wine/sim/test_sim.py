"""The simulators as separate host processes see them under Wine: what one
korvo.exe leaves in the substitute probe's target (its writes, the results
of code it started) the next one reads, until the state file is removed."""
import os
import unittest
import zlib
from pathlib import Path

import harness

HOME = "C:\\korvo\\"
KORVO = HOME + "korvo.exe"
PROBE = "\\jlink\\ARM0"
LOAD, BOX, DATA = 0x20001000, 0x20001040, 0x20010000


def library():
    given = os.environ.get("KORVO_TARGET_PROBESIM_JLINKARM")
    return Path(given) if given else harness.windows_output("JLinkARM.dll")


class ProbeTargetBetweenProcesses(harness.WineTestCase):
    prefix_tag = "sim"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for src in (harness.windows_output("korvo"), harness.windows_output("KORVO_DLL.dll"), library()):
            cls.prefix.install(src, HOME + Path(src).name)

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


if __name__ == "__main__":
    unittest.main()
