"""korvo_client.exe: its grammar, results and exit codes."""

import zlib
import unittest

import harness
from harness import WineTestCase

from korvo_host import REGSVR32, pattern
UNSET = "-1"  # what the client pre-fills into err_code and h_handle


class ClientTest(WineTestCase):
    prefix_tag = "server"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = "C:\\client\\"
        cls.dll = cls.prefix.install(harness.windows_output("KORVO_DLL.DLL"), folder)
        cls.client = cls.prefix.install(harness.windows_output("korvo_client"), folder)
        cls.prefix.install(harness.windows_output("JLinkARM.dll"), folder)
        cls.prefix.run(REGSVR32, ["/s", cls.dll], traces=False)

    def client_run(self, *args, input=None, env=None):
        r = self.run_exe(self.client, args, traces=False, input=input, env=env)
        return r.returncode, r.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()

    def test_every_command_with_an_unregistered_handle(self):
        cases = [
            ("open NOSUCH", "OPEN 0"),
            ("close 0", "CLOSE"),
            ("write_int 0 1 4", "ERR 61441"),
            ("write_short 0 -1 2", "ERR 61441"),
            ("write_byte 0 0x1FF 1", "ERR 61441"),
            ("read_int 0 0", "VALUE 0x00000000 ERR 61441"),
            ("read_short 0 0", "VALUE 0x0000 ERR 61441"),
            ("read_byte 0 0", "VALUE 0x00 ERR 61441"),
            ("write_data 0 0 hex:0102", "ERR 61441"),
            ("write_data 0 0 pattern:16:1", "ERR 61441"),
            ("write_data 0 0 null:4", "ERR 61441"),
            ("read_data 0 0 4", "DATA 4 2144DF1C ERR 61441 HEX 00000000"),
            ("read_data 0 0 0", "DATA 0 00000000 ERR 61441"),
            ("read_data 0 0 65", f"DATA 65 {zlib.crc32(bytes(65)):08X} ERR 61441"),
            ("go 0 0x100", "ERR 61441"),
            ("speed 0 4000", "OK"),
            ("usbcommtype 7", "OK"),
            ("jlinkinterface 1", "OK"),
            ("jlinktimeout 0xFFFFFFFF", "OK"),
        ]
        code, lines = self.client_run(*[command for command, _ in cases])
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines, [result for _, result in cases])

    def test_commands_from_stdin_by_class_guid(self):
        text = b"# a comment\n\nusbcommtype -2147483648\r\n  read_int   0   -0x4  \nopen \"\\USBserial\\COM99\"\n"
        code, lines = self.client_run("--clsid", input=text)
        self.assertEqual((code, lines), (0, ["OK", "VALUE 0x00000000 ERR 61441", "OPEN 0"]))

    def test_usage_errors_stop_with_exit_code_2(self):
        cases = [
            ["bogus"],
            ["open"],
            ["write_int 0 1"],
            ["read_int 0 0x"],
            ["read_int 0 12a"],
            ["read_int 0 0x100000000"],
            ["read_int 0 -2147483649"],
            ["read_int @ 0"],
            ["write_data 0 0 hex:0"],
            ["write_data 0 0 hex:0G"],
            ["write_data 0 0 zip:1"],
            ["write_data 0 0 pattern:-1:0"],
            ["read_data 0 0 4 out.bin"],
            ["open \"COM5"],
            ["--bogus", "scan"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, lines = self.client_run(*args)
                self.assertEqual(code, 2, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("USAGE "), lines)
        # Commands before the bad one have run, none after it.
        code, lines = self.client_run("usbcommtype 1", "nope", "usbcommtype 2")
        self.assertEqual((code, lines[0], len(lines)), (2, "OK", 2))

    def test_register_option_and_failing_creation(self):
        self.addCleanup(self.prefix.run, REGSVR32, ["/s", self.dll], traces=False)
        self.prefix.run(REGSVR32, ["/s", "/u", self.dll], traces=False)
        code, lines = self.client_run("usbcommtype 1")
        self.assertEqual((code, lines), (1, ["FAIL CLSIDFromProgID 0x800401F3"]))
        code, lines = self.client_run("--register", self.dll, "usbcommtype 1")
        self.assertEqual((code, lines), (0, ["OK"]))
        code, lines = self.client_run("--register", self.c_dir + "\\absent.dll", "usbcommtype 1")
        self.assertEqual(code, 1)
        self.assertTrue(lines[0].startswith("FAIL register: cannot load"), lines)

    def test_round_trip_through_a_probe(self):
        scenario = self.scratch / "probe.txt"
        log = self.scratch / "probe.log"
        scenario.write_text("[probe 111]\nfamily = 3\nmem = 0x400E0740 0x0A5C07C1\n")
        image = pattern(300, 7)
        source = self.scratch / "image.bin"
        source.write_bytes(pattern(200, 99))
        copy = self.scratch / "copy.bin"
        code, lines = self.client_run(
            "scan", "open \\jlink\\ARM0",
            "write_int @ 0x11223344 0x20000000", "read_int @ 0x20000000",
            "write_short @ 0xBEEF 0x20000004", "read_short @ 0x20000004",
            "write_byte @ -1 0x20000006", "read_byte @ 0x20000006",
            "write_data @ 0x20001000 pattern:300:7", f"read_data @ 0x20001000 300 file:{harness.to_windows_path(copy)}",
            "write_data @ 0x20002000 hex:DEADBEEF", "read_data @ 0x20002000 4",
            f"write_data @ 0x20003000 file:{harness.to_windows_path(source)}", "read_data @ 0x20003000 200",
            "close @", "read_int @ 0x20000000",
            env={"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_PROBE_LOG": str(log)})
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[:3], ["SCAN 1", "DEV \\jlink\\ARM0\\SN:111", lines[2]])
        self.assertRegex(lines[2], r"^OPEN -?[1-9][0-9]*$")
        self.assertEqual(lines[3:], [
            "ERR 0", "VALUE 0x11223344 ERR 0",
            "ERR 0", "VALUE 0xBEEF ERR 0",
            "ERR 0", "VALUE 0xFF ERR 0",
            "ERR 0", f"DATA 300 {zlib.crc32(image):08X} ERR 0",
            "ERR 0", "DATA 4 %08X ERR 0 HEX DEADBEEF" % zlib.crc32(bytes.fromhex("DEADBEEF")),
            "ERR 0", f"DATA 200 {zlib.crc32(pattern(200, 99)):08X} ERR 0",
            "CLOSE", "VALUE 0x00000000 ERR 61441",
        ])
        self.assertEqual(copy.read_bytes(), image)
        # The pattern bytes as the probe received them.
        writes = [line for line in log.read_text().splitlines()
                  if line.startswith("JLINKARM_WriteMem addr=0x20001000")]
        self.assertEqual(len(writes), 1, writes)
        self.assertIn(f"data={image[:64].hex().upper()}...", writes[0])
        self.assertIn(f"crc32={zlib.crc32(image):08X}", writes[0])


if __name__ == "__main__":
    unittest.main()
