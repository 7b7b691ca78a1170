"""The probe backend through KORVO_DLL.DLL under Wine.

korvo_client.exe drives the DLL through COM; the substitute JLinkARM.dll
sits beside the client, where the DLL's LoadLibraryExA finds it, and writes
every library call to a log that the tests compare line by line."""
import re
import shutil
import unittest
import zlib
from pathlib import Path

import harness
from korvo_host import SYSTEM32, pattern, substitute_library



def read_line(address, word):
    return f"JLINKARM_ReadMem addr=0x{address:08X} n=4 -> 0 data={word.to_bytes(4, 'little').hex().upper()}"


def write_line(address, word):
    return f"JLINKARM_WriteMem addr=0x{address:08X} n=4 data={word.to_bytes(4, 'little').hex().upper()}"


def opening(serial, family):
    return [f"JLINKARM_EMU_SelectByUSBSN {serial} -> 0", "JLINKARM_SetSpeed 5", "JLINKARM_Open -> 0",
            "JLINKARM_Halt", "JLINKARM_IsHalted -> 1", f"JLINKARM_GetDeviceFamily -> {family}"]


LIST_ONE = ["JLINKARM_EMU_GetList hostIfs=1 max=50 -> 1"]
HALT_AGAIN = ["JLINKARM_Halt", "JLINKARM_IsHalted -> 1"]
DISCONNECT = ["JLINKARM_Halt", "JLINKARM_IsHalted -> 1", "JLINKARM_Close"]
CLOCK_QUICK_CALLS = [write_line(0xFFFFFC30, 0), write_line(0xFFFFFC20, 2), read_line(0xFFFFFC24, 0x00010000),
                     write_line(0xFFFFFC30, 1), read_line(0xFFFFFC68, 0x00000009)]
CLOCK_QUICK_TRACES = ["Switch MCK to slow clock", "Force put in bypass", "Wait for MAINRDY flag in PMC_MCFR",
                      "Wait Master Clock is ready", " Let's target boot!! "]


class Run:
    def __init__(self, result, log_path, library=None):
        self.result = result
        # The trace of each binding, the scan's and each open's.
        self.loaded = f"JLinkARM.dll loaded from {library}" if library else None
        self.out = result.stdout.decode().splitlines()
        self.traces = [t.decode("latin-1") for t in result.traces]
        self.log = []
        if log_path.exists():
            self.log = [l for l in log_path.read_text().splitlines() if not l.startswith("#")]

    def probe_traces(self):
        """The traces without the scan's port-discovery lines: the scan's
        binding, then the open's name, route and binding, then the rest."""
        return [t for t in self.traces if not t.startswith("Can't SetupDi") and not t.startswith("Total  ")]


class ProbeThroughTheDll(harness.WineTestCase):
    prefix_tag = "probe"

    def client(self, scenario, commands, library=True, timeout=60, cwd=None, env=None):
        """Runs the client with the DLL registered from a folder of its own
        and, unless library is false, the substitute beside the client."""
        client = self.install(harness.windows_output("korvo_client"))
        installed = self.install(substitute_library(), "JLinkARM.dll") if library else None
        dll = self.prefix.install(harness.windows_output("KORVO_DLL.DLL"), self.product_dir())
        scenario_path = Path(self.scratch) / "scenario.txt"
        log_path = Path(self.scratch) / "calls.log"
        if log_path.exists():
            log_path.unlink()
        scenario_path.write_text(scenario + "\n")
        env = {"KORVO_PROBE_SCENARIO": str(scenario_path), "KORVO_PROBE_LOG": str(log_path), **(env or {})}
        result = self.run_exe(client, ["--register", dll, *commands], env=env, timeout=timeout, cwd=cwd)
        self.assertFalse(result.timed_out, result)
        self.assertEqual(result.returncode, 0, result)
        return Run(result, log_path, installed)

    def product_dir(self):
        return self.c_dir + "\\product\\"

    def assertCalls(self, run, expected):
        self.assertEqual(run.log, expected, "\n".join(run.out))

    # Listing

    def test_scan_lists_the_probes_by_position_and_serial(self):
        run = self.client("[probe 111]\n[probe 222]", ["scan"])
        self.assertEqual(run.out, ["SCAN 2", "DEV \\jlink\\ARM0\\SN:111", "DEV \\jlink\\ARM1\\SN:222"])
        self.assertCalls(run, ["JLINKARM_EMU_GetList hostIfs=1 max=50 -> 2"])

    def test_more_than_fifty_probes_list_twelve(self):
        run = self.client("attached = 60\nextra_serial_base = 1000", ["scan"])
        self.assertEqual(run.out[0], "SCAN 12")
        self.assertEqual(run.out[1:], [f"DEV \\jlink\\ARM{i}\\SN:{1000 + i}" for i in range(12)])
        self.assertCalls(run, ["JLINKARM_EMU_GetList hostIfs=1 max=50 -> 60",
                               "JLINKARM_EMU_GetList hostIfs=1 max=12 -> 60"])
        self.assertIn("60 J-Link probes attached, only the first 12 are listed", run.traces)

    def test_without_the_library_no_probe_is_listed_and_open_fails(self):
        run = self.client("[probe 111]", ["scan", "open \\jlink\\ARM0", "read_int 1 0"], library=False)
        self.assertEqual(run.out, ["SCAN 0", "OPEN 0", "VALUE 0x00000000 ERR 61441"])
        self.assertEqual(run.log, [])

    # Finding the library

    def plant(self, folder):
        """A copy of the substitute in a C: folder of this test; its path."""
        return self.prefix.install(substitute_library(), folder + "JLinkARM.dll")

    def test_the_library_is_looked_for_by_full_path_in_a_fixed_order(self):
        """Each case plants copies, runs a scan and names the copy loaded
        (None: no probe listed, the substitute never called)."""
        here = self.c_dir + "\\"
        current = self.c_dir + "\\current\\"
        cases = [
            ("only in the current directory", ["current"], {}, None),
            ("a relative PATH entry leads to the current directory", ["current"], {"WINEPATH": "."}, None),
            ("a relative name in the variable", ["current"], {"KORVO_JLINK_LIBRARY": "JLinkARM.dll"}, None),
            ("beside the host, before the DLL's folder", ["host", "product", "current"], {}, "host"),
            ("named by the variable, before the host's folder", ["named", "host"],
             {"KORVO_JLINK_LIBRARY": here + "named\\JLinkARM.dll"}, "named"),
            ("beside the DLL, before the vendor's folder", ["product", "vendor", "path"], {}, "product"),
            ("in the folder the vendor's installer recorded, before PATH", ["vendor", "path"], {}, "vendor"),
            ("in an absolute PATH folder", ["path", "current"], {}, "path"),
        ]
        folders = {"host": here, "current": current, "named": here + "named\\", "product": self.product_dir(),
                   "vendor": here + "vendor\\", "path": here + "path\\"}
        # Where the vendor's installer records its folder, for this user.
        key = "HKCU\\Software\\SEGGER\\J-Link"
        self.addCleanup(self.prefix.run, SYSTEM32 + "reg.exe", ["delete", key, "/f"], traces=False)
        result = self.prefix.run(SYSTEM32 + "reg.exe", ["add", key, "/v", "InstallPath", "/d", folders["vendor"], "/f"],
                                 traces=False)
        self.assertEqual(result.returncode, 0, result)
        for what, planted, env, winner in cases:
            with self.subTest(what):
                for folder in folders.values():
                    shutil.rmtree(self.prefix.unix_path(folder), ignore_errors=True)
                self.prefix.unix_path(current).mkdir(parents=True)
                for where in planted:
                    self.plant(folders[where])
                env = {"WINEPATH": folders["path"], **env}
                run = self.client("[probe 7]", ["scan"], library=False, env=env,
                                  cwd=self.prefix.unix_path(current))
                if winner is None:
                    self.assertEqual(run.out, ["SCAN 0"])
                    self.assertEqual(run.log, [])
                    self.assertEqual(run.probe_traces()[-1], "JLinkARM.dll not found")
                    self.assertFalse([t for t in run.traces if t.startswith("JLinkARM.dll loaded")], run.traces)
                else:
                    self.assertEqual(run.out, ["SCAN 1", "DEV \\jlink\\ARM0\\SN:7"])
                    self.assertEqual(run.log, LIST_ONE)
                    self.assertEqual(run.probe_traces(), [f"JLinkARM.dll loaded from {folders[winner]}JLinkARM.dll"])

    def test_the_library_s_own_dependencies_come_from_its_folder_or_the_system(self):
        """A stand-in library that imports korvo_dependency.dll, named by the
        variable; copies of the dependency planted beside it and in the host's
        current folder say, as they load, which copy the loader took."""
        library = self.c_dir + "\\library\\"
        current = self.c_dir + "\\current\\"
        dependency = harness.windows_output("korvo_dependency.dll")
        cases = [
            ("only in the current folder: not taken, the library does not load", ["current"], None),
            ("beside the library and in the current folder: the one beside it", ["library", "current"], library),
        ]
        for what, planted, winner in cases:
            with self.subTest(what):
                for folder in (library, current):
                    shutil.rmtree(self.prefix.unix_path(folder), ignore_errors=True)
                    self.prefix.unix_path(folder).mkdir(parents=True)
                self.prefix.install(harness.windows_output("dependent_jlinkarm.dll"), library + "JLinkARM.dll")
                for where in planted:
                    self.prefix.install(dependency, {"library": library, "current": current}[where] +
                                        "korvo_dependency.dll")
                run = self.client("[probe 7]", ["scan"], library=False, cwd=self.prefix.unix_path(current),
                                  env={"KORVO_JLINK_LIBRARY": library + "JLinkARM.dll"})
                loads = [t for t in run.traces if t.startswith("DEPENDENCY LOADED FROM ")]
                if winner is None:
                    self.assertEqual(loads, [], run.traces)
                    self.assertIn(f"JLinkARM.dll cannot be loaded from {library}JLinkARM.dll", run.traces)
                else:
                    self.assertEqual(loads, [f"DEPENDENCY LOADED FROM {winner}korvo_dependency.dll"], run.traces)
                    self.assertIn(f"JLinkARM.dll loaded from {library}JLinkARM.dll", run.traces)
                self.assertEqual(run.out, ["SCAN 0"])

    # Connecting

    def test_arm7_identifier_zero(self):
        run = self.client("[probe 77]\nfamily = 7\nmem = 0xFFFFF240 0x27000000",
                          ["scan", "open \\jlink\\ARM0", "close @"])
        self.assertEqual(run.out[:2], ["SCAN 1", "DEV \\jlink\\ARM0\\SN:77"])
        self.assertRegex(run.out[2], r"^OPEN [1-9]\d*$")
        self.assertCalls(run, LIST_ONE + opening(77, 7) + [
            "JLINKARM_WriteReg reg=8 value=0x000000D3", read_line(0xFFFFF240, 0x27000000), read_line(0xFFFFEE40, 0),
            write_line(0xFFFFFD44, 0x8000), write_line(0xFFFFFD00, 0xA5000005)] + HALT_AGAIN + [
            write_line(0xFFFFFD44, 0x8000)] + CLOCK_QUICK_CALLS + ["JLINKARM_SetSpeed 3000"] + DISCONNECT)
        self.assertEqual(run.probe_traces(), [
            run.loaded, "\\jlink\\ARM0", "(*itPipe)->m_virtual_name == CSName", run.loaded,
            "CORE JLINKARM_DEV_FAMILY_ARM7",
            "CHIPID 0xfffff240 = 0x27000000, ID 0\n\r", "Disable Watchdog", "Send PROCNRST command",
            "Disable Watchdog"] + CLOCK_QUICK_TRACES + [" JLINKARM_SetSpeed(3000)! "])

    def test_arm9_identifier_one_by_full_name(self):
        run = self.client("[probe 99]\nfamily = 9\nmem = 0xFFFFEE40 0x819A05A1",
                          ["scan", "open \\jlink\\ARM0\\SN:99"])
        self.assertRegex(run.out[2], r"^OPEN [1-9]\d*$")
        self.assertCalls(run, LIST_ONE + opening(99, 9) + [
            "JLINKARM_WriteReg reg=8 value=0x000000D3", "JLINKARM_CP15_IsPresent -> 1",
            "JLINKARM_CP15_ReadEx CRn=1 CRm=0 op1=0 op2=0 -> 0 value=0x00051078",
            "JLINKARM_CP15_WriteEx CRn=1 CRm=0 op1=0 op2=0 value=0x00050078",
            read_line(0xFFFFF240, 0), read_line(0xFFFFEE40, 0x819A05A1), write_line(0xFFFFFE44, 0x8000),
            "JLINKARM_SetSpeed 65535", write_line(0xFFFFFE00, 0xA5000005)] + HALT_AGAIN + [
            write_line(0xFFFFFE44, 0x8000)] + CLOCK_QUICK_CALLS + ["JLINKARM_SetSpeed 65535"])
        self.assertEqual(run.probe_traces(), [
            run.loaded, "\\jlink\\ARM0\\SN:99", "(*itPipe)->m_name == CSName", run.loaded,
            "CORE JLINKARM_DEV_FAMILY_ARM9",
            "CHIPID 0xffffee40 = 0x819a05a1, ID 1\n\r", "Disable Watchdog", "Send PROCNRST command",
            " JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE ", "Disable Watchdog"] + CLOCK_QUICK_TRACES + [
            " JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE "])

    def test_cortex_a5_has_no_reset_and_no_clock_set_up(self):
        run = self.client("[probe 15]\nfamily = 15\nmem = 0xFFFFF240 0x019607A0", ["scan", "open \\jlink\\ARM0"])
        self.assertRegex(run.out[2], r"^OPEN [1-9]\d*$")
        self.assertCalls(run, LIST_ONE + opening(15, 15) + [
            "JLINKARM_WriteReg reg=8 value=0x000000D3", "JLINKARM_CP15_IsPresent -> 1",
            "JLINKARM_CP15_ReadEx CRn=1 CRm=0 op1=0 op2=0 -> 0 value=0x00051078",
            "JLINKARM_CP15_WriteEx CRn=1 CRm=0 op1=0 op2=0 value=0x00050078",
            read_line(0xFFFFF240, 0x019607A0), read_line(0xFFFFEE40, 0), write_line(0xFFFFFD44, 0x8000),
            "JLINKARM_SetSpeed 3000"])
        self.assertEqual(run.probe_traces()[4:], [
            "CORE JLINKARM_DEV_FAMILY_CORTEX_A5", "CHIPID 0xfffff240 = 0x19607a0, ID 2\n\r", "Disable Watchdog",
            " Let's target boot!! ", " JLINKARM_SetSpeed(3000)! "])

    def test_cortex_m_chip_id_two_at_the_second_register(self):
        run = self.client("[probe 4]\nfamily = 14\nmem = 0x400E0740 0x29400000", ["scan", "open \\jlink\\ARM0"])
        self.assertRegex(run.out[2], r"^OPEN [1-9]\d*$")
        self.assertCalls(run, LIST_ONE + opening(4, 14) + [
            read_line(0x400E0640, 0), read_line(0x400E0740, 0x29400000), write_line(0x400E1454, 0x8000)] +
            HALT_AGAIN + ["JLINKARM_SetSpeed 3000"])
        self.assertEqual(run.probe_traces()[4:], ["CORE JLINKARM_DEV_FAMILY_CM4", " JLINKARM_SetSpeed(3000)! "])

    def test_cortex_m_reset_by_chip_identifier(self):
        # identifier 6 from the third register: automatic speed
        run = self.client("[probe 3]\nfamily = 3\nmem = 0x400E0940 0x01300000", ["scan", "open \\jlink\\ARM0"])
        self.assertCalls(run, LIST_ONE + opening(3, 3) + [
            read_line(0x400E0640, 0), read_line(0x400E0740, 0), read_line(0x400E0940, 0x01300000),
            write_line(0x400E1800, 0xA5000005), write_line(0xE000ED94, 0), write_line(0x400E1854, 0x8000)] +
            HALT_AGAIN + ["JLINKARM_SetSpeed 0"])
        self.assertEqual(run.probe_traces()[4:], ["CORE JLINKARM_DEV_FAMILY_CM3", "RSTC_RESET_CORE_PERI 400e1800 ",
                                                  " JLINKARM_SetSpeed JLINKARM_SPEED_AUTO "])
        # no chip known: the reset and watchdog writes go to address 0
        run = self.client("[probe 3]\nfamily = 3", ["scan", "open \\jlink\\ARM0"])
        self.assertIn("RSTC_RESET_CORE_PERI 0 ", run.traces)
        self.assertEqual(run.log[-6:-2], [write_line(0, 0xA5000005), write_line(0xE000ED94, 0),
                                          write_line(0, 0x8000), "JLINKARM_Halt"])

    def test_swd_refused_closes_the_pipe(self):
        run = self.client("[probe 5]\nswd = no", ["jlinkinterface 1", "scan", "open \\jlink\\ARM0",
                                                  "open \\jlink\\ARM0"])
        self.assertEqual(run.out, ["OK", "SCAN 1", "DEV \\jlink\\ARM0\\SN:5", "OPEN 0", "OPEN 0"])
        self.assertCalls(run, LIST_ONE + ["JLINKARM_EMU_SelectByUSBSN 5 -> 0", "JLINKARM_SetSpeed 5",
                                          "JLINKARM_Open -> 0", "JLINKARM_TIF_Select 1 -> -1"] + DISCONNECT)
        self.assertEqual(run.probe_traces(), [run.loaded, "\\jlink\\ARM0", "(*itPipe)->m_virtual_name == CSName",
                                              run.loaded, "Try SWD \n\r",
                                              "SWD is not supported by connected emulator.\n", "\\jlink\\ARM0"])

    def test_interface_setting_waits_for_the_next_open(self):
        run = self.client("[probe 5]", ["scan", "open \\jlink\\ARM0", "jlinkinterface 1", "read_int @ 0x20000000",
                                        "close @", "scan", "open \\jlink\\ARM0"])
        self.assertEqual(run.out[3:6], ["OK", "VALUE 0x00000000 ERR 0", "CLOSE"])
        self.assertRegex(run.out[-1], r"^OPEN [1-9]\d*$")
        self.assertEqual([l for l in run.log if l.startswith("JLINKARM_TIF_Select")], ["JLINKARM_TIF_Select 1 -> 0"])
        tif = run.log.index("JLINKARM_TIF_Select 1 -> 0")
        self.assertEqual(run.log[tif - 4], "JLINKARM_EMU_GetList hostIfs=1 max=50 -> 1")
        self.assertIn("SWD interface selected. \n ", run.traces)

    def test_halt_that_never_comes_ends_in_bounded_time(self):
        run = self.client("[probe 5]\nhalt_after = never", ["scan", "open \\jlink\\ARM0"], timeout=30)
        self.assertEqual(run.out[-1], "OPEN 0")
        self.assertEqual(run.probe_traces()[4:], ["Core does not halt", "Core does not halt"])
        self.assertEqual(run.log[-1], "JLINKARM_Close")

    # Memory and runs

    def test_values_travel_least_significant_byte_first(self):
        run = self.client("[probe 5]", ["scan", "open \\jlink\\ARM0", "write_int @ 0x11223344 0x20000000",
                                        "write_short @ 0xA566 0x20000006", "write_byte @ 0x77 0x20000009",
                                        "write_int @ 1 0x20000002", "read_int @ 0x20000000",
                                        "read_short @ 0x20000006", "read_byte @ 0x20000009", "read_int @ -4"])
        self.assertEqual(run.out[3:], ["ERR 0", "ERR 0", "ERR 0", "ERR 61442", "VALUE 0x11223344 ERR 0",
                                       "VALUE 0xA566 ERR 0", "VALUE 0x77 ERR 0", "VALUE 0x00000000 ERR 0"])
        self.assertEqual(run.log[-8:], [
            "JLINKARM_SetSpeed 3000", "JLINKARM_WriteMem addr=0x20000000 n=4 data=44332211",
            "JLINKARM_WriteMem addr=0x20000006 n=2 data=66A5", "JLINKARM_WriteMem addr=0x20000009 n=1 data=77",
            "JLINKARM_ReadMem addr=0x20000000 n=4 -> 0 data=44332211", "JLINKARM_ReadMem addr=0x20000006 n=2 -> 0 data=66A5",
            "JLINKARM_ReadMem addr=0x20000009 n=1 -> 0 data=77", "JLINKARM_ReadMem addr=0xFFFFFFFC n=4 -> 0 data=00000000"])

    def test_blocks_reach_the_library_as_one_call(self):
        size = 1 << 20
        crc = f"{zlib.crc32(pattern(size, 7)):08X}"
        run = self.client("[probe 5]", ["scan", "open \\jlink\\ARM0", f"write_data @ 0x20100003 pattern:{size}:7",
                                        f"read_data @ 0x20100003 {size}", "write_data @ 0x20000000 hex:",
                                        "read_data @ 0x20000000 0"])
        self.assertEqual(run.out[3:], ["ERR 0", f"DATA {size} {crc} ERR 0", "ERR 0", "DATA 0 00000000 ERR 0"])
        blocks = run.log[-4:]
        self.assertRegex(blocks[0], rf"^JLINKARM_WriteMem addr=0x20100003 n={size} data=[0-9A-F]{{128}}\.\.\. crc32={crc}$")
        self.assertRegex(blocks[1], rf"^JLINKARM_ReadMem addr=0x20100003 n={size} -> 0 data=[0-9A-F]{{128}}\.\.\. crc32={crc}$")
        self.assertEqual(blocks[2:], ["JLINKARM_WriteMem addr=0x20000000 n=0 data=",
                                      "JLINKARM_ReadMem addr=0x20000000 n=0 -> 0 data="])

    def test_rejected_write_and_failed_read_close_the_pipe(self):
        run = self.client("[probe 5]\nfail_write = 0x30000000\nfail_read = 0x30000000",
                          ["scan", "open \\jlink\\ARM0", "write_int @ 5 0x30000000", "read_int @ 0x20000000",
                           "scan", "open \\jlink\\ARM0", "write_int @ 5 0x30000004", "read_int @ 0x30000000",
                           "read_int @ 0x20000000"])
        self.assertEqual(run.out[3:5], ["ERR 61445", "VALUE 0x00000000 ERR 61441"])
        self.assertEqual(run.out[8:], ["ERR 0", "VALUE 0x00000000 ERR 61445", "VALUE 0x00000000 ERR 61441"])
        write = run.log.index("JLINKARM_WriteMem addr=0x30000000 n=4 data=05000000 -> -1")
        self.assertEqual(run.log[write + 1:write + 4], DISCONNECT)
        self.assertEqual(run.log[-5:], ["JLINKARM_WriteMem addr=0x30000004 n=4 data=05000000",
                                        "JLINKARM_ReadMem addr=0x30000000 n=4 -> -1"] + DISCONNECT)

    def test_go_on_cortex_m(self):
        run = self.client("[probe 5]\nfamily = 3\nmem = 0x400E0640 0x01300000\n"
                          "mem = 0x20000000 0x55555555 0x00400101\ngo_return_after = 3",
                          ["scan", "open \\jlink\\ARM0", "go @ 0x20000000", "read_int @ 0x20000000"])
        self.assertEqual(run.out[3:], ["ERR 0", "VALUE 0x55555555 ERR 0"])
        go = run.log.index("JLINKARM_SetSpeed 0") + 1
        self.assertEqual(run.log[go:], HALT_AGAIN + [
            "JLINKARM_WriteReg reg=13 value=0x20400400", "JLINKARM_WriteReg reg=14 value=0x00000001",
            read_line(0x20000004, 0x00400101), "JLINKARM_WriteReg reg=15 value=0x00400100",
            "JLINKARM_SetBPEx addr=0x00000001 mode=0xFFFFFFF2 -> 1", "JLINKARM_Go pc=0x00400100"] +
            ["JLINKARM_IsHalted -> 0"] * 3 + ["JLINKARM_IsHalted -> 1", "JLINKARM_ClrBPEx 1 -> 0",
                                              "JLINKARM_ReadMem addr=0x20000000 n=4 -> 0 data=55555555"])

    def test_runs_that_never_return_time_out_after_the_poll_limit(self):
        cases = [("3", "2", 10472, ["JLINKARM_ClrBPEx 1 -> 0"], "TIMEOUTMAX"),
                 ("7", "0", 9472, [], "JLINKARM_Go_TIMEOUTMAX")]
        for family, setting, polls, after, trace in cases:
            with self.subTest(family=family, setting=setting):
                run = self.client(f"[probe 5]\nfamily = {family}\ngo_return_after = never",
                                  ["scan", "open \\jlink\\ARM0", f"jlinktimeout {setting}", "go @ 0x20000000",
                                   "read_int @ 0x20000000"])
                self.assertEqual(run.out[3:], ["OK", "ERR 61445", "VALUE 0x00000000 ERR 61441"])
                go = next(i for i, l in enumerate(run.log) if l.startswith("JLINKARM_Go "))
                self.assertEqual(run.log[go + 1:], ["JLINKARM_IsHalted -> 0"] * polls + after + DISCONNECT)
                self.assertEqual(run.traces[-1], trace)

    def test_set_speed_reaches_probe_pipes_only(self):
        run = self.client("[probe 5]", ["scan", "open \\jlink\\ARM0", "speed @ 4000", "speed 12345 4000"])
        self.assertEqual(run.out[3:], ["OK", "OK"])
        self.assertEqual(run.log[-1], "JLINKARM_SetSpeed 4000")
        self.assertEqual(run.traces[-1], "SetSpeed 4000 ")


if __name__ == "__main__":
    unittest.main()
