"""Loading and running real code through KORVO_DLL.DLL under Wine, on all
three link kinds: the firmware's CRC-32 applet computes over a block and the
host compares its result with its own; runaways end as a board or a probe
ends them; a longer computation needs QN37Boot_JlinkSetTimeout."""
import re
import unittest
import zlib
from pathlib import Path

import harness
from boardsim import BoardSim
from korvo_host import pattern, prepare_host

SIZE, SEED = 65536, 7
DONE = 0x600DC0DE


def layout():
    """The load and data addresses from firmware/layout.h."""
    text = (Path(__file__).resolve().parents[3] / "firmware" / "layout.h").read_text()
    return {name: int(value, 16) for name, value in re.findall(r"#define (\w+) (0x[0-9A-Fa-f]+)u", text)}


LAYOUT = layout()
CORTEX_M = (LAYOUT["CORTEX_M_LOAD"], LAYOUT["CORTEX_M_DATA"])
ARM = (LAYOUT["ARM_LOAD"], LAYOUT["ARM_DATA"])

CORTEX_M_PROBE = "[probe 4]\nfamily = 14\nmem = 0x400E0740 0x29400000\n"
ARM9_PROBE = "[probe 99]\nfamily = 9\nmem = 0xFFFFEE40 0x819A05A1\n"


def image(name):
    return harness.to_windows_path(str(harness.native_output(name)))


def crc_commands(device, binary, where, size=SIZE, rounds=0):
    load, data = where
    box = load + 0x40
    return [f"open {device}", f"write_data @ 0x{load:08X} file:{image(binary)}",
            f"write_data @ 0x{data:08X} pattern:{size}:{SEED}", f"write_int @ 0x{data:08X} 0x{box:08X}",
            f"write_int @ {size} 0x{box + 4:08X}", f"write_int @ {rounds} 0x{box + 16:08X}",
            f"go @ 0x{load:08X}", f"read_int @ 0x{box + 12:08X}", f"read_int @ 0x{box + 8:08X}", "close @"]


def value(word):
    return f"VALUE 0x{word:08X} ERR 0"


class RunThroughTheDll(harness.WineTestCase):
    prefix_tag = "run"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dll, cls.client = prepare_host(cls.prefix, "C:\\run\\")
        library = harness.windows_output("JLinkARM.dll")
        cls.prefix.install(library, "C:\\run\\JLinkARM.dll")

    def board(self, mode, *extra):
        port = 5 if mode == "serial" else 6
        sim = BoardSim(harness.native_output("korvo-board-sim"), mode=mode, link=str(self.prefix.com_port(port)),
                       log=str(self.scratch / f"{mode}.log"), baud=0, extra_args=list(extra))
        sim.start()
        self.addCleanup(sim.stop)
        return sim

    def client_run(self, commands, scenario="", timeout=120):
        scenario_path = Path(self.scratch) / "scenario.txt"
        scenario_path.write_text(scenario)
        self.probe_log = Path(self.scratch) / "calls.log"
        if self.probe_log.exists():
            self.probe_log.unlink()
        env = {"KORVO_PROBE_SCENARIO": str(scenario_path), "KORVO_PROBE_LOG": str(self.probe_log),
               "KORVO_ARM_CORE": str(harness.native_output("korvo-arm-core"))}
        result = self.run_exe(self.client, ["--register", self.dll, "scan", *commands], env=env, timeout=timeout)
        self.assertFalse(result.timed_out, result)
        self.assertEqual(result.returncode, 0, result)
        out = result.stdout.decode().splitlines()
        count = int(out[0].split()[1])
        return out[1 + count:], [t.decode("latin-1") for t in result.traces]

    def probe_notes(self):
        return [l[len("# probesim: "):] for l in self.probe_log.read_text().splitlines() if l.startswith("# probesim: ")]

    def test_crc_applet_on_every_link_kind(self):
        expected = zlib.crc32(pattern(SIZE, SEED))
        cases = [("serial board", "COM5", "crc32_cortex_m.bin", CORTEX_M, ""),
                 ("USB board", "\\USBserial\\COM6", "crc32_cortex_m.bin", CORTEX_M, ""),
                 ("Cortex-M probe", "\\jlink\\ARM0", "crc32_cortex_m.bin", CORTEX_M, CORTEX_M_PROBE),
                 ("ARM9 probe", "\\jlink\\ARM0", "crc32_arm.bin", ARM, ARM9_PROBE)]
        serial, usb = self.board("serial"), self.board("usb")
        for name, device, binary, where, scenario in cases:
            with self.subTest(name):
                out, _ = self.client_run(crc_commands(device, binary, where), scenario)
                self.assertRegex(out[0], r"^OPEN [1-9]\d*$")
                self.assertEqual(out[1:], ["ERR 0"] * 6 + [value(DONE), value(expected), "CLOSE"])
                if scenario:
                    self.assertEqual(self.probe_notes(), ["run halted: breakpoint at pc 0x00000000"])
        for sim in (serial, usb):
            self.assertEqual(sum(e.startswith("run: returned to the monitor") for e in sim.events()), 1, sim.events())

    def test_a_runaway_on_the_probe_times_out(self):
        load, data = CORTEX_M
        out, traces = self.client_run(
            ["open \\jlink\\ARM0", f"write_data @ 0x{load:08X} file:{image('fill_cortex_m.bin')}",
             f"write_int @ 0x{data:08X} 0x{load + 0x40:08X}", f"write_int @ 4096 0x{load + 0x44:08X}",
             f"go @ 0x{load:08X}", f"read_int @ 0x{data:08X}"], CORTEX_M_PROBE)
        self.assertEqual(out[1:], ["ERR 0", "ERR 0", "ERR 0", "ERR 61445", "VALUE 0x00000000 ERR 61441"])
        self.assertEqual(traces[-1], "TIMEOUTMAX")
        calls = [l for l in self.probe_log.read_text().splitlines() if not l.startswith("#")]
        go = next(i for i, l in enumerate(calls) if l.startswith("JLINKARM_Go "))
        self.assertEqual(calls[go + 1:go + 9473], ["JLINKARM_IsHalted -> 0"] * 9472)
        self.assertEqual(self.probe_notes(), [])  # neither halted nor out of budget: the product gave up

    def test_a_longer_computation_needs_a_longer_probe_timeout(self):
        # 16 rounds over 64 KiB: about 10.7 million instructions, more than
        # the default 9472 polls of 1000 instructions.
        expected = zlib.crc32(pattern(SIZE, SEED))
        load, _ = CORTEX_M
        for setting, result in (("0", ["ERR 61445"]), ("10", ["ERR 0", value(DONE), value(expected), "CLOSE"])):
            with self.subTest(setting=setting):
                commands = crc_commands("\\jlink\\ARM0", "crc32_cortex_m.bin", CORTEX_M, rounds=16)
                out, traces = self.client_run([f"jlinktimeout {setting}"] + commands, CORTEX_M_PROBE, timeout=240)
                self.assertEqual(out[0], "OK")
                self.assertEqual(out[2:8], ["ERR 0"] * 5 + result[:1])
                if setting == "0":
                    self.assertIn("TIMEOUTMAX", traces)
                else:
                    self.assertEqual(out[7:], result)

    def test_a_runaway_board_goes_silent_until_its_watchdog(self):
        sim = self.board("serial", "--watchdog-ms", "4000")
        load, data = CORTEX_M
        box = load + 0x40
        out, _ = self.client_run(
            ["open COM5", f"write_data @ 0x{load:08X} file:{image('fill_cortex_m.bin')}",
             f"write_int @ 0x{data:08X} 0x{box:08X}", f"write_int @ 256 0x{box + 4:08X}",
             f"write_int @ 0x5AA55AA5 0x{box + 8:08X}", f"go @ 0x{load:08X}", f"read_int @ 0x{data:08X}"])
        self.assertEqual(out[1:], ["ERR 0"] * 5 + ["VALUE 0x00000000 ERR 61445"])
        self.assertTrue(sim.wait_event("watchdog reset after 4000 ms: back in the monitor", timeout=30), sim.events())
        out, _ = self.client_run(["open COM5", f"read_int @ 0x{data:08X}", f"read_int @ 0x{data + 252:08X}",
                                  f"read_int @ 0x{box + 12:08X}", "close @"])
        self.assertRegex(out[0], r"^OPEN [1-9]\d*$")
        self.assertEqual(out[1:], [value(0x5AA55AA5), value(0x5AA55AA5), value(DONE), "CLOSE"])
        runaway = [e for e in sim.events() if e.startswith("run: runaway")]
        self.assertEqual(len(runaway), 1, sim.events())


if __name__ == "__main__":
    unittest.main()
