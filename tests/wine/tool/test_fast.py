"""korvo.exe under Wine on the fast serial path: the loader started through
the DLL on COM5's simulated board, its UART taken at the fastest rate that
holds, load, read, verify and flash over it, each checked against what the
board holds (its --save file, its flash file); bytes lost and spoilt at the
fast rate, a rate the board cannot make, a board without the UART, --rom;
the monitor answering the next command; no zlib1.dll needed."""

import json
import subprocess
import unittest

import harness
from boardsim import BoardSim
from korvo_host import KORVO_HOME as HOME, add_prefix_ports, install_korvo, pattern

KORVO = HOME + "korvo.exe"
DATA = 0x20040000  # clear of the loader's RAM


class FastPathCase(harness.WineTestCase):
    prefix_tag = "tool-fast"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_prefix_ports(cls.prefix)
        install_korvo(cls.prefix, probe_library=False)

    def board(self, *options, saved=0x10000):
        """A Cortex-M board on COM5, its monitor unpaced, its RAM at DATA saved on each close."""
        self.saved = self.scratch / "ram.bin"
        sim = BoardSim(harness.native_output("korvo-board-sim"), mode="serial", link=str(self.prefix.com_port(5)),
                       log=str(self.scratch / "board.log"), baud=0, save=[(DATA, saved, str(self.saved))],
                       save_on_close=True, extra_args=list(options))
        sim.start()
        self.addCleanup(sim.stop)
        return sim

    def korvo(self, *args):
        args = [harness.to_windows_path(a) if not isinstance(a, (str, int)) else str(a) for a in args]
        return self.run_exe(KORVO, ["--device", "COM5", *args], timeout=120, cwd=self.scratch)

    def record(self, *args):
        result = self.korvo("--json", *args)
        self.assertEqual(result.returncode, 0, result)
        return json.loads(result.stdout.decode().splitlines()[-1]), result.stderr.decode()

    def load(self, data, *options):
        path = self.scratch / "image.bin"
        path.write_bytes(data)
        record, said = self.record(*options, "load", path, "--addr", hex(DATA))
        self.assertEqual(self.saved.read_bytes()[:len(data)], data)
        return record, said

    def read_back(self, size):
        path = self.scratch / "back.bin"
        record, _ = self.record("read", hex(DATA), size, "-o", path)
        return record, path.read_bytes()


class FastPathTest(FastPathCase):
    def test_load_read_verify_and_flash_over_the_loader_then_the_monitor_answers(self):
        board = self.board("--flash-file", str(self.scratch / "flash.bin"))
        data = pattern(40 * 1024, 1) + bytes(16 * 1024)
        load, _ = self.load(data)
        self.assertEqual(load["link"]["route"], "loader")
        self.assertEqual(load["link"]["baud"], 921600)
        self.assertLess(load["link"]["sent"], len(data))
        read, back = self.read_back(len(data))
        self.assertEqual(read["link"]["route"], "loader")
        self.assertEqual(back, data)
        verify, _ = self.record("verify", self.scratch / "image.bin", "--addr", hex(DATA))
        self.assertTrue(verify["verified"])

        image = pattern(20 * 1024, 2)
        (self.scratch / "app.bin").write_bytes(image)
        # In the 64 KiB sector at 0x20000: the 4 KiB before the image are read and kept.
        flash, _ = self.record("flash", self.scratch / "app.bin", "--addr", "0x21000")
        self.assertEqual(flash["link"]["route"], "loader")

        # A value is read through the monitor: the loader gives the board back mid-line.
        word, _ = self.record("verify", self.scratch / "image.bin", "--addr", hex(DATA), "then", "read", hex(DATA),
                              "--width", "32")
        self.assertEqual(word["value"], int.from_bytes(data[:4], "little"))
        board.stop()
        flashed = (self.scratch / "flash.bin").read_bytes()
        self.assertEqual(flashed[0x21000:0x21000 + len(image)], image)
        self.assertEqual(flashed[0x20000:0x21000], b"\xff" * 0x1000)

    def test_bytes_lost_or_spoilt_at_the_fast_rate_still_give_the_right_bytes(self):
        # Every Nth byte, N above a frame's 4 KiB: otherwise no frame would ever get through.
        self.board("--uart-fault", "rx-drop=9973", "--uart-fault", "tx-corrupt=8009")
        data = pattern(24 * 1024, 3)
        load, _ = self.load(data)
        read, back = self.read_back(len(data))
        self.assertEqual(back, data)
        self.assertGreater(load["link"]["resent"], 0)
        self.assertGreater(read["link"]["resent"], 0)

    def test_a_rate_the_board_cannot_make_falls_back_and_says_so(self):
        self.board("--uart-max", "460800")
        load, said = self.load(pattern(16 * 1024, 4))
        self.assertEqual(load["link"]["baud"], 460800)
        self.assertIn("korvo: 921600 baud did not hold; trying 460800", said)

    def test_a_board_without_the_uart_and_rom_keep_the_rom_route(self):
        self.board("--uart", "none")
        load, said = self.load(pattern(12 * 1024, 5))
        self.assertEqual(load["link"], {"route": "rom", "baud": 115200})
        self.assertIn("korvo: the board has no UART the loader knows", said)

    def test_rom_keeps_the_monitor_route(self):
        board = self.board()
        load, said = self.load(pattern(12 * 1024, 6), "--rom")
        self.assertEqual(load["link"], {"route": "rom", "baud": 115200})
        self.assertEqual(said, "")
        self.assertIsNone(board.wait_event("uart: enabled", timeout=0))

    def test_a_gang_takes_the_loader_on_each_serial_board(self):
        self.board()
        usb = BoardSim(harness.native_output("korvo-board-sim"), mode="usb", link=str(self.prefix.com_port(6)),
                       log=str(self.scratch / "usb.log"), baud=0)
        usb.start()
        self.addCleanup(usb.stop)
        path = self.scratch / "image.bin"
        path.write_bytes(pattern(16 * 1024, 7))
        result = self.run_exe(KORVO, ["--device", "COM*", "--json", "load", harness.to_windows_path(path), "--addr",
                                      hex(DATA)], timeout=120, cwd=self.scratch)
        self.assertEqual(result.returncode, 0, result)
        links = {r["device"]: r["link"] for r in map(json.loads, result.stdout.decode().splitlines())}
        self.assertEqual(links["COM5"]["route"], "loader")
        self.assertEqual(links["\\USBserial\\COM6"], {"route": "rom", "baud": None})
        self.assertEqual(self.saved.read_bytes()[:16 * 1024], pattern(16 * 1024, 7))

    def test_korvo_exe_needs_no_zlib_dll(self):
        dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", str(harness.windows_output("korvo"))],
                              check=True, capture_output=True, text=True).stdout
        imports = [line.split(":")[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line]
        self.assertIn("kernel32.dll", imports)
        self.assertFalse([name for name in imports if "zlib" in name or name.startswith("libz")], imports)


if __name__ == "__main__":
    unittest.main()
