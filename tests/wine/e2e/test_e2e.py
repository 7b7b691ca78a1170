"""Scan, open, write and read back, close: through COM into KORVO_DLL.DLL,
out to a simulated board on a serial port and on its USB port, and to a
simulated probe."""

import unittest

import harness
from korvo_host import add_standard_ports, start_board



class EndToEndTest(harness.WineTestCase):
    prefix_tag = "discovery"

    def setUp(self):
        super().setUp()
        add_standard_ports(lambda exe, args: self.run_exe(exe, args, traces=False),
                           harness.windows_output("devfixture"))
        self.dll = self.install(harness.windows_output("KORVO_DLL.DLL"))
        self.client = self.install(harness.windows_output("korvo_client"))
        self.install(harness.windows_output("JLinkARM.dll"))
        self.scenario = self.scratch / "scenario.txt"
        self.scenario.write_text("[probe 4711]\nfamily = 3\n")
        self.probe_log = self.scratch / "probe.log"
        self.serial = start_board(self, "serial", 5, "serial")
        self.usb = start_board(self, "usb", 6, "usb")

    def client_run(self, *commands):
        env = {"KORVO_PROBE_SCENARIO": str(self.scenario), "KORVO_PROBE_LOG": str(self.probe_log)}
        result = self.run_exe(self.client, ["--register", self.dll, *commands], env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.decode().splitlines(), result.traces

    def test_scan_open_write_read_close_on_every_kind(self):
        session = []
        for name, address, value in (("COM5", "0x20000000", "0x12345678"),
                                     ("\\USBserial\\COM6", "0x20000010", "0x0BADF00D"),
                                     ("\\jlink\\ARM0", "0x20000020", "0x55AA55AA")):
            session += [f"open {name}", f"write_int @ {value} {address}", f"read_int @ {address}",
                        "close @", f"read_int @ {address}"]
        out, _ = self.client_run("scan", *session)
        self.assertEqual(out[:4], ["SCAN 3", "DEV \\USBserial\\COM6", "DEV \\jlink\\ARM0\\SN:4711", "DEV COM5"])
        rest = out[4:]
        for i, value in enumerate(("0x12345678", "0x0BADF00D", "0x55AA55AA")):
            opened, written, read, closed, stale = rest[5 * i:5 * i + 5]
            self.assertTrue(opened.startswith("OPEN ") and opened != "OPEN 0", out)
            self.assertEqual([written, read, closed, stale],
                             ["ERR 0", f"VALUE {value} ERR 0", "CLOSE", "VALUE 0x00000000 ERR 61441"])
        self.assertEqual(len(rest), 15)

        serial_in = self.serial.wire("RX")
        self.assertTrue(serial_in.startswith(b"\x80\x80#N#"), serial_in)
        self.assertTrue(serial_in.endswith(b"T#"), serial_in)
        usb_in = self.usb.wire("RX")
        self.assertTrue(usb_in.startswith(b"N#"), usb_in)
        self.assertTrue(usb_in.endswith(b"T#"), usb_in)
        calls = [line for line in self.probe_log.read_text().splitlines() if not line.startswith("#")]
        self.assertIn("JLINKARM_EMU_SelectByUSBSN 4711 -> 0", calls)
        self.assertIn("JLINKARM_WriteMem addr=0x20000020 n=4 data=AA55AA55", calls)
        self.assertEqual(calls[-1], "JLINKARM_Close")

    def test_open_takes_the_route_that_the_name_selects(self):
        out, traces = self.client_run(
            "scan", "open com5", "open COM9", "open X\\USBserial\\COM6", "open \\usbserial\\COM6",
            "open jlink\\ARM0", "open \\jlink\\ARM0\\SN:4711", "close @", "scan", "open \\jlink\\ARM0", "close @")
        self.assertEqual(out[4:9], ["OPEN 0"] * 5)
        self.assertNotEqual(out[9], "OPEN 0")
        self.assertNotEqual(out[15], "OPEN 0")
        after_scan = traces[traces.index(b"Total  1 serial com ports") + 5:]
        self.assertEqual(after_scan[:7], [b"com5", b"COM9", b"X\\USBserial\\COM6", b"\\usbserial\\COM6",
                                          b"jlink\\ARM0", b"\\jlink\\ARM0\\SN:4711",
                                          b"(*itPipe)->m_name == CSName"])
        self.assertIn(b"(*itPipe)->m_virtual_name == CSName", after_scan)
        # Nothing reached either board: no route opened a port.
        self.assertEqual(self.serial.wire("RX"), b"")
        self.assertEqual(self.usb.wire("RX"), b"")


if __name__ == "__main__":
    unittest.main()
