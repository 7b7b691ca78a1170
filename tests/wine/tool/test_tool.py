"""korvo.exe under Wine against the board simulator (serial COM5, the boot
device's USB port COM6) and the substitute probe library: every command on
each link kind, every image format (HEX and S-record from srec_cat, ELF from
the ARM cross compiler), the failures with their exit codes and messages and
with nothing sent to the board, JSON, progress lines, device selection, the
trace mirror, and both ways of reaching the DLL."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

import harness
from boardsim import BoardSim
from korvo_host import KORVO_HOME as HOME, REGSVR32, add_prefix_ports, install_korvo, pattern, start_board

KORVO = HOME + "korvo.exe"
RAM = 0x20000000
BOOT = "\\USBserial\\COM6"
PROBE_SERIAL = 600123456
PROBE = f"\\jlink\\ARM0\\SN:{PROBE_SERIAL}"
# Each korvo.exe is a new process and so a new simulated target: what a
# test reads from the probe's target is given here.
SCENARIO = ("[probe %d]\n"
            "family = 14\n"
            "mem = 0x400E0740 0x8A5C07C1\n"
            "mem = 0x20000100 0x12345678 0xFFA5BEEF\n" % PROBE_SERIAL)
LINKS = (("serial", "COM5"), ("usb", BOOT), ("probe", "\\jlink\\ARM0"))


def elf_fixture(name):
    """An ELF made by the ARM cross compiler for the native tool tests."""
    path = harness.native_build_dir() / "tool" / "tests" / "fixtures" / name
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing: build the native configuration first")
    return path



class ToolCase(harness.WineTestCase):
    """korvo.exe, KORVO_DLL.DLL and the substitute JLinkARM.dll in C:\\korvo,
    with the two standard fixture ports."""
    prefix_tag = "tool"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_prefix_ports(cls.prefix)
        install_korvo(cls.prefix)

    def korvo(self, *args, probe=False, timeout=60, exe=KORVO, scenario=SCENARIO):
        env = {}
        if probe:
            path = self.scratch / "probe.scenario"
            path.write_text(scenario)
            scenario = path
            env = {"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_PROBE_LOG": str(self.scratch / "probe.log")}
        args = [harness.to_windows_path(a) if isinstance(a, Path) else str(a) for a in args]
        # In the scratch folder, so that a file the tool makes by mistake never lands in the tree.
        return self.run_exe(exe, args, env=env, timeout=timeout, cwd=self.scratch)

    def ok(self, *args, **kw):
        result = self.korvo(*args, **kw)
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.decode()

    def board(self, mode, faults=()):
        return start_board(self, mode, 5 if mode == "serial" else 6, mode, faults)

    def srec_cat(self, *args):
        subprocess.run(["srec_cat", *map(str, args)], check=True)

    def probe_log(self):
        return (self.scratch / "probe.log").read_text().splitlines()


class UnregisteredTest(ToolCase):
    """The DLL is never registered here: the tool uses the one beside it."""

    def test_list_shows_every_kind_and_the_dll_beside_the_tool(self):
        result = self.korvo("list", "--verbose", probe=True)
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("KORVO_DLL.KORVODLL is not registered", result.stderr.decode())
        self.assertIn("using C:\\korvo\\KORVO_DLL.DLL", result.stderr.decode())
        rows = [line.split() for line in result.stdout.decode().splitlines()]
        self.assertEqual(rows[0], ["NAME", "KIND", "SERIAL"])
        self.assertEqual(rows[1:], [[BOOT, "boot", "USB", "port"], [PROBE, "probe", str(PROBE_SERIAL)],
                                    ["COM5", "serial", "port"]])

        listed = json.loads(self.ok("list", "--json", probe=True))
        self.assertEqual(listed["devices"], [
            {"name": BOOT, "kind": "boot-usb"},
            {"name": PROBE, "kind": "probe", "serial": PROBE_SERIAL},
            {"name": "COM5", "kind": "serial"},
        ])

    def test_every_format_on_every_link_loads_verifies_and_reads_back(self):
        self.board("serial")
        usb = self.board("usb")
        a, b = pattern(3000, 1), pattern(700, 2)
        (self.scratch / "a.bin").write_bytes(a)
        (self.scratch / "b.bin").write_bytes(b)
        sources = [self.scratch / "a.bin", "-binary", "-offset", RAM + 0x1000,
                   self.scratch / "b.bin", "-binary", "-offset", RAM + 0x8000]
        hex_file, srec_file = self.scratch / "image.hex", self.scratch / "image.s37"
        self.srec_cat(*sources, "-o", hex_file, "-intel")
        self.srec_cat(*sources, "-o", srec_file, "-motorola")
        elf = elf_fixture("cortexm.elf")
        elf_hex = elf_fixture("cortexm-objcopy.hex").read_text()
        images = [
            ("raw", self.scratch / "a.bin", ["--addr", RAM + 0x1000], [(RAM + 0x1000, a)]),
            ("ihex", hex_file, [], [(RAM + 0x1000, a), (RAM + 0x8000, b)]),
            ("srec", srec_file, [], [(RAM + 0x1000, a), (RAM + 0x8000, b)]),
            ("elf", elf, [], hex_segments(elf_hex)),
        ]
        for link, device in LINKS:
            for fmt, path, extra, segments in images:
                with self.subTest(link=link, format=fmt):
                    out = self.ok("--device", device, "load", path, *extra, "--json", probe=link == "probe")
                    result = json.loads(out)
                    self.assertEqual(result["format"], fmt)
                    self.assertTrue(result["verified"])
                    self.assertEqual([(s["address"], s["bytes"]) for s in result["segments"]],
                                     [(at, len(data)) for at, data in segments])
                    if link == "probe":
                        # The target lives as long as the process: verify in the same line.
                        out = self.ok("--device", device, "load", path, *extra, "--no-verify", "then", "verify", path,
                                      *extra, probe=True)
                        self.assertIn("not verified", out)
                        self.assertRegex(out, r"verified \d+ bytes in [\d.]+ s \(.*\): they match")
                        continue
                    self.assertIn("they match", self.ok("--device", device, "verify", path, *extra))
                    for at, data in segments:
                        dump = self.scratch / "back.bin"
                        self.ok("--device", device, "read", hex(at), len(data), "-o", dump, "--quiet",
                                probe=link == "probe")
                        self.assertEqual(dump.read_bytes(), data)
        # Every block the USB board received lies inside a segment: gaps
        # between segments are never written.
        blocks = [re.fullmatch(r"command S([0-9A-F]{8}),([0-9A-F]{8})#", e) for e in usb.events()]
        blocks = [(int(m.group(1), 16), int(m.group(2), 16)) for m in blocks if m]
        self.assertEqual(len(blocks), 7)  # raw 1, HEX 2, S-record 2, ELF 2
        for start, count in blocks:
            self.assertTrue(any(at <= start and start + count <= at + len(data)
                                for _, _, _, segs in images for at, data in segs), hex(start))

    def test_read_write_and_go_on_every_link(self):
        serial = self.board("serial")
        usb = self.board("usb")
        for link, device in LINKS:
            with self.subTest(link=link):
                probe = link == "probe"
                if probe:
                    self.ok("--device", device, "--swd", "--speed", "4000", "write", RAM + 0x200, "0x12345678",
                            probe=probe)
                    log = self.probe_log()
                    self.assertIn("JLINKARM_TIF_Select 1 -> 0", log)
                    self.assertIn("JLINKARM_SetSpeed 4000", log)
                    self.assertLess(log.index("JLINKARM_SetSpeed 4000"),
                                    log.index("JLINKARM_WriteMem addr=0x20000200 n=4 data=78563412"))
                    self.ok("--device", device, "write", RAM + 0x204, "0xBEEF", "--width", "16", probe=probe)
                    self.ok("--device", device, "write", RAM + 0x206, "0xA5", "--width", "8", probe=probe)
                    self.assertLess(self.probe_log().index("JLINKARM_WriteMem addr=0x20000200 n=4 data=78563412"),
                                    self.probe_log().index("JLINKARM_WriteMem addr=0x20000206 n=1 data=A5"))
                    self.assertIn("JLINKARM_WriteMem addr=0x20000204 n=2 data=EFBE", self.probe_log())
                else:
                    self.ok("--device", device, "write", RAM + 0x100, "0x12345678", probe=probe)
                    self.ok("--device", device, "write", RAM + 0x104, "0xBEEF", "--width", "16", probe=probe)
                    self.ok("--device", device, "write", RAM + 0x106, "0xA5", "--width", "8", probe=probe)
                word = json.loads(self.ok("--device", device, "read", RAM + 0x100, "--width", "32", "--json",
                                          probe=probe))
                self.assertEqual(word["value"], 0x12345678)
                self.assertEqual(self.ok("--device", device, "read", hex(RAM + 0x104), "--width", "16", probe=probe),
                                 "0x20000104: 0xBEEF\n")
                dump = self.ok("--device", device, "read", hex(RAM + 0x100), "8", "--quiet", probe=probe)
                self.assertEqual(dump.splitlines()[0].split("|")[0].rstrip(), "20000100  78 56 34 12 EF BE A5 FF")
                self.assertEqual(dump.splitlines()[0].split("|")[1], "xV4.....")
                self.assertIn("started at 0x20000000", self.ok("--device", device, "go", "0x20000000", probe=probe))
        self.assertIn("go 20000000", serial.events())
        self.assertIn("go 20000000", usb.events())
        self.assertTrue(any(l.startswith("JLINKARM_Go ") for l in self.probe_log()))

    def test_bad_input_is_refused_with_nothing_sent_to_the_board(self):
        serial = self.board("serial")
        bad_hex = self.scratch / "bad.hex"
        bad_hex.write_text(":0400000001020304F1\n:00000001FF\n")
        overlap = self.scratch / "overlap.srec"
        overlap.write_text("S107000001020304EE\nS107000301020304EB\nS9030000FC\n")
        cut = self.scratch / "cut.elf"
        cut.write_bytes(elf_fixture("cortexm.elf").read_bytes()[:200])
        x86 = self.scratch / "x86.elf"
        x86.write_bytes(Path(shutil.which("ls")).read_bytes())
        raw = self.scratch / "raw.bin"
        raw.write_bytes(b"1234")
        cases = [
            (["load", bad_hex], 5, "bad.hex:line 1: bad checksum"),
            (["verify", overlap], 5, "overlap.srec:line 2: bytes at 0x00000003 overlap those of line 1"),
            (["load", cut], 5, "run past the end of the file"),
            (["load", x86], 5, "not a 32-bit ELF file"),
            (["load", self.scratch / "missing.hex"], 5, "missing.hex: cannot be opened"),
            (["load", raw], 1, "raw.bin: a raw binary needs --addr"),
            (["read", "0x2000zz00"], 1, "address '0x2000zz00' is not a number"),
            (["write", "0x20000001", "1"], 1, "not aligned for 32-bit access"),
            (["read", "0", "8", "-o", "Z:\\no\\such\\folder\\x.bin"], 5, "cannot be written"),
            (["burn", "x"], 1, "unknown command 'burn'"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = self.korvo("--device", "COM5", *args)
                self.assertEqual(result.returncode, code, result)
                self.assertIn(message, result.stderr.decode())
        self.assertEqual(serial.wire("RX"), b"")

    def test_a_name_that_does_not_open_says_why(self):
        result = self.korvo("--device", "COM9", "read", RAM, "--width", "32")
        self.assertEqual(result.returncode, 2, result)
        self.assertIn("'COM9' did not open: no device of that name is attached; known names: "
                      + BOOT + " COM5", result.stderr.decode())
        # COM5 is listed, and behind it a line that nobody answers.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.link_com_port(5, os.ttyname(slave))
        result = self.korvo("--device", "COM5", "read", RAM, "--width", "32")
        self.assertEqual(result.returncode, 2, result)
        self.assertIn("'COM5' did not open: the board did not answer; check that it is powered",
                      result.stderr.decode())

    def test_port_names_ignore_case_and_the_device_prefix(self):
        serial = self.board("serial")
        for n, name in enumerate(("com5", "\\\\.\\COM5", "\\\\.\\com5")):
            with self.subTest(name=name):
                self.ok("--device", name, "write", RAM, str(n + 1))
                self.assertIn(f"command W20000000,0000000{n + 1}#", serial.events())

    def test_what_the_tool_leaves_out_or_ignores_it_says(self):
        many = "".join(f"[probe {1000 + i}]\nfamily = 14\n" for i in range(15))
        result = self.korvo("list", probe=True, scenario=many)
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("korvo: warning: 15 probes are attached and the DLL lists the first 12: 3 left out",
                      result.stderr.decode())
        self.assertEqual(sum(" probe " in line for line in result.stdout.decode().splitlines()), 12)

        serial = self.board("serial")
        result = self.korvo("--device", "COM5", "--swd", "--speed", "4000", "write", RAM, "7")
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("korvo: warning: --swd, --speed applies to probes only: ignored for COM5",
                      result.stderr.decode())
        self.assertIn("command W20000000,00000007#", serial.events())

    def test_a_probe_run_that_does_not_come_back_names_the_run_timeout(self):
        result = self.korvo("--device", "\\jlink\\ARM0", "go", "0x20000000", probe=True,
                            scenario=SCENARIO + "go_return_after = never\n")
        self.assertEqual(result.returncode, 3, result)
        self.assertIn("starting at 0x20000000: the code did not stop within the run time-out (61445)",
                      result.stderr.decode())
        self.assertIn("give a longer --run-timeout", result.stderr.decode())

    def test_version_names_the_tool_and_the_dll(self):
        self.assertRegex(self.ok("--version"),
                         r"(?i)^korvo \d+\.\d+\.\d+\nKORVO_DLL 1\.0\.0\.2 \(C:\\korvo\\KORVO_DLL\.DLL\)\n$")

    def test_read_to_a_dash_writes_the_bytes_to_standard_output(self):
        self.board("serial")
        self.ok("--device", "COM5", "write", RAM, "0x0A0D0A0D")
        self.ok("--device", "COM5", "write", RAM + 4, "0x1A00FF0A")
        result = self.korvo("--device", "COM5", "read", RAM, "8", "-o", "-")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stdout, b"\x0d\x0a\x0d\x0a\x0a\xff\x00\x1a")
        self.assertRegex(result.stderr.decode(), r"read 8 bytes at 0x20000000 in .* to standard output")
        self.assertFalse((self.scratch / "-").exists())

    def test_the_one_boot_device_is_chosen_and_two_are_refused(self):
        usb = self.board("usb")
        result = self.korvo("write", RAM, "7", "--verbose")
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(f"using {BOOT}, the one boot device attached", result.stderr.decode())
        self.assertIn("command W20000000,00000007#", usb.events())

        result = self.korvo("write", RAM, "8", probe=True)
        self.assertEqual(result.returncode, 2, result)
        self.assertIn(f"2 boot devices are attached; give one with --device: {BOOT} {PROBE}",
                      result.stderr.decode())
        self.assertNotIn("command W20000000,00000008#", usb.events())

    def test_verify_mismatch_names_the_address_and_both_values(self):
        self.board("usb")
        image = pattern(5000, 3)
        (self.scratch / "image.bin").write_bytes(image)
        self.ok("--device", BOOT, "load", self.scratch / "image.bin", "--addr", RAM)
        self.ok("--device", BOOT, "write", RAM + 0x1234, "0x5A", "--width", "8")
        result = self.korvo("--device", BOOT, "verify", self.scratch / "image.bin", "--addr", RAM, "--json")
        self.assertEqual(result.returncode, 4, result)
        self.assertIn(f"verify failed at 0x20001234: the image has 0x{image[0x1234]:02X}, the target 0x5A",
                      result.stderr.decode())
        error = json.loads(result.stdout)["error"]
        self.assertEqual((error["address"], error["expected"], error["actual"]), (RAM + 0x1234, image[0x1234], 0x5A))

    def test_a_board_that_stops_answering_fails_the_transfer(self):
        usb = self.board("usb", faults=["hangup=0,for=0"])
        (self.scratch / "image.bin").write_bytes(pattern(8192, 4))
        result = self.korvo("--device", BOOT, "load", self.scratch / "image.bin", "--addr", RAM, timeout=120)
        self.assertEqual(result.returncode, 3, result)
        self.assertIn("the link failed (61445) and the DLL closed it", result.stderr.decode())
        self.assertTrue(any(e.startswith("fault hangup") for e in usb.events()))

    def test_progress_lines_when_not_on_a_terminal(self):
        # At 115200 baud 24 KiB take more than two seconds, whatever the machine.
        board = BoardSim(harness.native_output("korvo-board-sim"), mode="serial", link=str(self.prefix.com_port(5)),
                         log=str(self.scratch / "paced.log"), baud=115200)
        board.start()
        self.addCleanup(board.stop)
        (self.scratch / "image.bin").write_bytes(pattern(24 * 1024, 5))
        # The monitor's route (--rom): the loader would take it in well under a second.
        result = self.korvo("--device", "COM5", "--rom", "load", self.scratch / "image.bin", "--addr", RAM,
                            "--no-verify", timeout=120)
        self.assertEqual(result.returncode, 0, result)
        lines = result.stderr.decode().splitlines()
        self.assertTrue(lines, result)
        for line in lines:
            self.assertRegex(line, r"^load: \d+/24576 bytes +\d+% [\d.]+ (B|KiB)/s \d+ s left$")
        self.assertNotIn("\r", result.stderr.decode())
        self.assertRegex(result.stdout.decode(), r"^loaded 24576 bytes in [\d.]+ s \([\d.]+ KiB/s\), not verified\r?\n$")

    def test_ctrl_c_stops_between_calls_and_says_how_far_it_got(self):
        # Wine hands a SIGINT to the console's control handlers, as Windows
        # hands them a Ctrl-C; at 115200 baud 64 KiB take about six seconds.
        board = BoardSim(harness.native_output("korvo-board-sim"), mode="serial", link=str(self.prefix.com_port(5)),
                         log=str(self.scratch / "paced.log"), baud=115200)
        board.start()
        self.addCleanup(board.stop)
        (self.scratch / "image.bin").write_bytes(pattern(64 * 1024, 6))
        args = ["--device", "COM5", "--rom", "load", harness.to_windows_path(self.scratch / "image.bin"), "--addr",
                str(RAM), "--go"]
        for json_output in (False, True):
            with self.subTest(json=json_output):
                before = len(board.events())
                out_path, err_path = self.scratch / "out.txt", self.scratch / "err.txt"
                with open(out_path, "wb") as out, open(err_path, "wb") as err:
                    proc = subprocess.Popen(["wine", KORVO, *args, *(["--json"] if json_output else [])],
                                            env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            start_new_session=True)
                    self.addCleanup(lambda p=proc: p.poll() is not None or os.killpg(p.pid, signal.SIGKILL))
                    deadline = time.monotonic() + 60
                    while not any(e.startswith("command S") for e in board.events()[before:]):
                        self.assertLess(time.monotonic(), deadline, "no block reached the board")
                        time.sleep(0.02)
                    os.kill(proc.pid, signal.SIGINT)
                    self.assertEqual(proc.wait(timeout=60), 130, err_path.read_text())
                events = board.events()[before:]
                blocks = [int(m.group(1), 16) for m in
                          (re.fullmatch(r"command S[0-9A-F]{8},([0-9A-F]{8})#", e) for e in events) if m]
                message = err_path.read_text()
                found = re.search(r"korvo: interrupted: stopped between two calls with (\d+) bytes written "
                                  r"and 0 verified", message)
                self.assertTrue(found, message)
                self.assertEqual(int(found.group(1)), sum(blocks))
                self.assertLess(sum(blocks), 64 * 1024)
                self.assertFalse(any(e.startswith("go ") for e in events), events)
                if json_output:
                    record = json.loads(out_path.read_text())
                    self.assertEqual(record["error"]["exit_code"], 130)
                    self.assertEqual(record["error"]["written"], sum(blocks))

    def test_trace_shows_the_dll_lines_as_the_debugger_gets_them(self):
        self.board("usb")
        result = self.korvo("--trace", "--device", BOOT, "read", RAM, "--width", "32")
        self.assertEqual(result.returncode, 0, result)
        mirrored = result.stderr.split(b"\n")
        self.assertEqual(mirrored[-1], b"")
        self.assertGreater(len(result.traces), 5)
        self.assertEqual(mirrored[:-1], result.traces)
        quiet = self.korvo("--device", BOOT, "read", RAM, "--width", "32")
        self.assertEqual(quiet.stderr, b"")
        self.assertEqual(len(quiet.traces), len(result.traces))

    def test_the_installed_folder_works_as_it_is(self):
        dest = self.scratch / "installed"
        subprocess.run(["cmake", "--install", str(harness.windows_build_dir()), "--prefix", str(dest)], check=True,
                       stdout=subprocess.DEVNULL)
        tool = dest / "bin" / "korvo.exe"
        self.assertTrue((dest / "bin" / "KORVO_DLL.DLL").is_file())
        result = self.korvo("--verbose", "list", exe=str(tool))
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("using " + harness.to_windows_path(dest / "bin" / "KORVO_DLL.DLL"), result.stderr.decode())
        self.assertIn(BOOT, result.stdout.decode())

    def test_without_the_dll_beside_it_the_tool_says_what_to_do(self):
        alone = self.prefix.install(harness.windows_output("korvo"), "C:\\alone\\korvo.exe")
        result = self.korvo("list", exe=alone)
        self.assertEqual(result.returncode, 2, result)
        self.assertIn("KORVO_DLL.KORVODLL is not registered", result.stderr.decode())
        self.assertIn("register it with regsvr32 KORVO_DLL.DLL or keep the DLL beside korvo.exe",
                      result.stderr.decode())


class RegisteredTest(ToolCase):
    """After regsvr32 the tool is a client of the registered class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reg = cls.prefix.run(REGSVR32, ["/s", HOME + "KORVO_DLL.DLL"], traces=False)
        if reg.returncode != 0:
            raise AssertionError(f"regsvr32 failed: {reg}")

    def test_a_tool_elsewhere_uses_the_registered_class(self):
        self.board("usb")
        alone = self.prefix.install(harness.windows_output("korvo"), "C:\\elsewhere\\korvo.exe")
        result = self.korvo("--verbose", "load", elf_fixture("cortexm.elf"), "--go", exe=alone)
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("using the registered KORVO_DLL.KORVODLL", result.stderr.decode())
        self.assertNotIn("not registered", result.stderr.decode())
        self.assertIn("started at 0x20000000", result.stdout.decode())


def hex_segments(text):
    """(address, bytes) runs of an Intel HEX text, adjacent records merged."""
    base, runs = 0, []
    for line in text.split():
        raw = bytes.fromhex(line[1:])
        count, offset, kind, data = raw[0], int.from_bytes(raw[1:3], "big"), raw[3], raw[4:4 + raw[0]]
        if kind == 4:
            base = int.from_bytes(data, "big") << 16
        elif kind == 0 and count:
            at = base + offset
            if runs and runs[-1][0] + len(runs[-1][1]) == at:
                runs[-1] = (runs[-1][0], runs[-1][1] + data)
            else:
                runs.append((at, data))
    return runs


if __name__ == "__main__":
    unittest.main()
