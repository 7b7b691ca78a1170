"""Late-bound clients under Wine: VBScript sessions through Wine's cscript on
every link kind, bad script input, what JScript gets, the same session from a
C++ host passing byte arrays as PowerShell does, checks that no late-bound
call reaches memory outside what the caller passed, and the flash example."""

import unittest
from pathlib import Path

import harness
from boardsim import BoardSim
from korvo_host import REGSVR32, add_standard_ports, pattern, start_board

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parents[2] / "examples"
CSCRIPT = "C:\\windows\\system32\\cscript.exe"

DEVICES = ["\\USBserial\\COM6", "\\jlink\\ARM0\\SN:4711", "COM5"]
# The name prefix that picks each kind's listed name.
KINDS = [("serial", "COM"), ("usb", "\\USBserial\\"), ("probe", "\\jlink\\")]


def session_lines(block_type):
    """What session.vbs and `dispatch_checks session` print."""
    return ["DEV " + name for name in DEVICES] + [
        "OPEN Long True", "WRITE_DATA 0", f"READ_DATA 0 {block_type} 299 Byte", "DIFFER 0",
        "WRITE_INT 0", "READ_INT 0 Long 12345678", "WRITE_SHORT 0", "READ_SHORT 0 Integer -2",
        "WRITE_BYTE 0", "READ_BYTE 0 Byte 200", "MISALIGNED 61442", "GO 0", "STALE 61441"]


SESSION_BLOCK = bytes((i * 7 + 3) % 256 for i in range(300))

# VBScript's Err.Number (hex) for the dispatch errors.
TYPE_MISMATCH, OVERFLOW, PARAM_NOT_FOUND, BAD_PARAM_COUNT, OUT_OF_MEMORY = "D", "6", "1C0", "1C2", "7"
# JScript reports the HRESULTs themselves: DISP_E_TYPEMISMATCH, DISP_E_BADPARAMCOUNT.
JS_TYPE_MISMATCH, JS_BAD_PARAM_COUNT = "80020005", "8002000E"

BAD_INPUT = [
    ("handle-not-a-number", TYPE_MISMATCH),
    ("string-for-array", TYPE_MISMATCH),
    ("value-above-255", OVERFLOW),
    ("negative-value", OVERFLOW),
    ("string-in-array", TYPE_MISMATCH),
    ("fraction-in-array", TYPE_MISMATCH),
    ("empty-array-with-size", TYPE_MISMATCH),
    ("missing-argument", PARAM_NOT_FOUND),
    ("too-few-arguments", BAD_PARAM_COUNT),
    ("too-many-arguments", BAD_PARAM_COUNT),
    ("byte-above-255", OVERFLOW),
    ("name-not-a-string", TYPE_MISMATCH),
    ("name-too-long", OVERFLOW),
    ("out-value-by-value", TYPE_MISMATCH),
    ("block-out-by-value", TYPE_MISMATCH),
    ("list-by-value", TYPE_MISMATCH),
    ("block-too-large", OUT_OF_MEMORY),
    ("block-too-large-on-handle-0", OUT_OF_MEMORY),
]


class ScriptTestCase(harness.WineTestCase):
    prefix_tag = "script"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dll = cls.prefix.install(harness.windows_output("KORVO_DLL.DLL"), "C:\\product\\")
        cls.checks = cls.prefix.install(harness.windows_output("dispatch_checks"), "C:\\product\\")
        # Beside each host program (cscript's is system32) and the DLL, where
        # the probe library is looked for.
        for folder in ("C:\\windows\\system32\\", "C:\\product\\"):
            cls.prefix.install(harness.windows_output("JLinkARM.dll"), folder)
        r = cls.prefix.run(REGSVR32, ["/s", cls.dll], traces=False)
        if r.returncode != 0:
            raise AssertionError(f"regsvr32 failed: {r}")

    def setUp(self):
        super().setUp()
        add_standard_ports(lambda exe, args: self.run_exe(exe, args, traces=False),
                           harness.windows_output("devfixture"))
        self.scenario = self.scratch / "scenario.txt"
        self.scenario.write_text("[probe 4711]\nfamily = 3\n")
        self.probe_log = self.scratch / "probe.log"

    def run_host(self, exe, *args):
        env = {"KORVO_PROBE_SCENARIO": str(self.scenario), "KORVO_PROBE_LOG": str(self.probe_log)}
        r = self.run_exe(exe, list(args), traces=False, env=env, timeout=120)
        self.assertFalse(r.timed_out, r)
        lines = r.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
        return r.returncode, lines

    def cscript(self, script, *args):
        code, lines = self.run_host(CSCRIPT, "//nologo", harness.to_windows_path(script), *args)
        self.assertEqual(code, 0, lines)
        return lines

    def probe_calls(self):
        return [line for line in self.probe_log.read_text().splitlines() if not line.startswith("#")]

    def run_group(self, group):
        code, lines = self.run_host(self.checks, group)
        self.assertEqual([line for line in lines if line.startswith("FAIL")], [], "\n".join(lines))
        self.assertEqual(lines[-1:], [f"END {group} 0"], "\n".join(lines))
        self.assertEqual(code, 0)


class SessionTest(ScriptTestCase):
    """A whole session on each link kind, from VBScript and from C++."""

    def setUp(self):
        super().setUp()
        self.boards = {"serial": start_board(self, "serial", 5, "serial"), "usb": start_board(self, "usb", 6, "usb")}

    def assert_reached_the_link(self, kind):
        if kind == "probe":
            calls = self.probe_calls()
            # The log shows the first 64 bytes of a write.
            block = f"JLINKARM_WriteMem addr=0x20000000 n=300 data={SESSION_BLOCK[:64].hex().upper()}"
            self.assertTrue(any(line.startswith(block) for line in calls), calls)
            self.assertTrue(any(line.startswith("JLINKARM_Go") for line in calls), calls)
            self.assertEqual(calls[-1], "JLINKARM_Close")
        else:
            board = self.boards[kind]
            self.assertIn("go 20000000", board.events())
            self.assertTrue(board.wire("RX").endswith(b"T#"), board.wire("RX")[-20:])

    def test_vbscript_session_on_each_link_kind(self):
        for kind, prefix in KINDS:
            with self.subTest(kind=kind):
                self.assertEqual(self.cscript(HERE / "session.vbs", prefix, "&H20000000"), session_lines("Variant()"))
                self.assert_reached_the_link(kind)

    def test_invoke_session_with_byte_arrays_on_each_link_kind(self):
        for kind, prefix in KINDS:
            with self.subTest(kind=kind):
                code, lines = self.run_host(self.checks, "session", prefix, "0x20000000")
                self.assertEqual((code, lines), (0, session_lines("Byte()")))
                self.assert_reached_the_link(kind)


class BadInputTest(ScriptTestCase):
    def test_bad_vbscript_input_is_refused_before_the_link(self):
        board = start_board(self, "serial", 5, "serial")
        baseline = self.cscript(HERE / "bad_input.vbs", "COM5", "&H20000000", "none")
        self.assertEqual(baseline, ["OPEN 0 True", "READ_INT 0 0", "END"])
        baseline_wire = board.wire("RX")
        lines = self.cscript(HERE / "bad_input.vbs", "COM5", "&H20000000", "calls")
        expected = [f"{case} {number} untouched" for case, number in BAD_INPUT]
        # A size beyond the array is the method's refusal, not the dispatch's.
        expected += ["size-beyond-array 0 61445"]
        self.assertEqual(lines, ["OPEN 0 True"] + expected + ["READ_INT 0 0", "END"])
        # The second run sent exactly what the first did: open, read, close.
        self.assertEqual(board.wire("RX"), baseline_wire * 2)

    def test_what_jscript_gets(self):
        lines = self.cscript(HERE / "what_jscript_gets.js")
        results = dict(line.split(" ", 1) for line in lines[:-1])
        self.assertEqual(lines[-1], "END")
        runs = ["close", "usbcommtype", "speed", "jlinkinterface", "jlinktimeout"]
        refused = ["scan", "open", "read_int", "write_int", "write_data", "go"]
        expected = {name: "0" for name in runs}
        expected.update({name: JS_TYPE_MISMATCH for name in refused})
        expected["missing"] = JS_BAD_PARAM_COUNT
        self.assertEqual(results, expected)
        self.assertFalse(self.probe_log.exists() and any(
            line.startswith("JLINKARM_EMU_GetList") for line in self.probe_calls()))


class FlashExampleTest(ScriptTestCase):
    """examples/flash.vbs run as its header says."""

    IMAGE = bytes(range(256)) * 2 + pattern(700, 11)

    def setUp(self):
        super().setUp()
        self.image = self.scratch / "image.bin"
        self.image.write_bytes(self.IMAGE)

    def board(self, mode, port):
        """A board that saves the image's range of its memory at each close."""
        saved = self.scratch / f"{mode}-memory.bin"
        sim = BoardSim(harness.native_output("korvo-board-sim"), mode=mode, link=str(self.prefix.com_port(port)),
                       log=str(self.scratch / f"{mode}.log"), baud=0,
                       save=[(0x20000000, len(self.IMAGE), str(saved))], save_on_close=True)
        sim.start()
        self.addCleanup(sim.stop)
        return saved

    def flash(self, *args):
        r = self.run_exe(CSCRIPT, ["//nologo", harness.to_windows_path(EXAMPLES / "flash.vbs"), *args], traces=False,
                         env={"KORVO_PROBE_SCENARIO": str(self.scenario), "KORVO_PROBE_LOG": str(self.probe_log)},
                         timeout=120)
        self.assertFalse(r.timed_out, r)
        # Wine's cscript has no WScript.StdErr: the script reports on stdout.
        return r.returncode, r.stdout.decode("latin-1").strip(), r.stderr.decode("latin-1").strip()

    def test_flash_and_verify_on_each_link_kind(self):
        memories = {"COM5": self.board("serial", 5), "\\USBserial\\COM6": self.board("usb", 6)}
        for name in ("COM5", "\\USBserial\\COM6", "\\jlink\\ARM0"):
            with self.subTest(name=name):
                code, out, err = self.flash(name, harness.to_windows_path(self.image), "0x20000000")
                self.assertEqual((code, out, err),
                                 (0, f"flashed and verified {len(self.IMAGE)} bytes at &H20000000 through {name}", ""))
                if name in memories:
                    self.assertEqual(memories[name].read_bytes(), self.IMAGE)
                else:
                    first = self.IMAGE[:64].hex().upper()
                    self.assertIn(f"JLINKARM_WriteMem addr=0x20000000 n={len(self.IMAGE)} data={first}",
                                  "\n".join(self.probe_calls()))

    def test_a_refused_write_is_never_reported_as_flashed(self):
        self.scenario.write_text("[probe 4711]\nfamily = 3\nfail_write = 0x20000100\n")
        code, out, err = self.flash("\\jlink\\ARM0", harness.to_windows_path(self.image), "0x20000000")
        # The library's refusal closes the link; nothing is reported as flashed.
        self.assertEqual((code, out.strip()), (1, "flash: writing failed with error 61445"), err)

    def test_usage_errors(self):
        image = harness.to_windows_path(self.image)
        cases = [
            ("a device that is not there", ["COM9", image, "0x20000000"], 1, "flash: cannot open COM9; listed: "),
            ("an address that is no number", ["COM5", image, "zz"], 2, "flash: not an address: zz"),
            ("a file that is not there", ["COM5", image + ".missing", "0x20000000"], 2, "flash: no such file: "),
            ("too few arguments", ["COM5"], 2, "flash: usage: cscript flash.vbs NAME FILE ADDRESS"),
        ]
        for what, args, expected_code, message in cases:
            with self.subTest(what):
                code, out, err = self.flash(*args)
                self.assertEqual(code, expected_code, (out, err))
                self.assertTrue(out.startswith(message), out)


class InvokeChecksTest(ScriptTestCase):
    """dispatch_checks.exe on a probe link."""

    def test_no_call_reaches_memory_outside_what_was_passed(self):
        self.run_group("guards")

    def test_argument_forms(self):
        self.run_group("forms")

    def test_block_reads_that_cannot_be_held_or_read_nothing_leave_the_arguments(self):
        self.run_group("reads")


if __name__ == "__main__":
    unittest.main()
