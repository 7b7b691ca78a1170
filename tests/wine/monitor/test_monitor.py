"""The boot-monitor link through KORVO_DLL.DLL under Wine: every memory
method, Go, open and close on a serial and on a USB port, against the board
simulator. Checked: the exact bytes the board received, the error codes and
the traces."""

import unittest
import zlib

import harness
from korvo_host import pattern, prepare_host, start_board

ACK, EOT = b"\x06", b"\x04"
MARK = "--commands--"


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def xmodem_blocks(data):
    """What an XMODEM-CRC sender puts on the line for data, without EOT."""
    out = bytearray()
    for i in range(0, len(data), 128):
        n = (i // 128 + 1) & 0xFF
        payload = data[i:i + 128].ljust(128, b"\x00")
        c = crc16(payload)
        out += bytes([1, n, 255 - n]) + payload + bytes([c >> 8, c & 0xFF])
    return bytes(out)




def data_line(data, err=0, size=None):
    line = "DATA %d %08X ERR %d" % (len(data) if size is None else size, zlib.crc32(data), err)
    if 1 <= len(data) <= 64:
        line += " HEX " + data.hex().upper()
    return line


class MonitorTest(harness.WineTestCase):
    prefix_tag = "monitor"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dll, cls.client = prepare_host(cls.prefix, "C:\\monitor\\")

    def start_board(self, mode, faults=()):
        return start_board(self, mode, 5 if mode == "serial" else 6, mode, faults)

    def client_run(self, *commands, timeout=60):
        """Runs the commands after a scan; returns their result lines and the
        traces that they wrote (a name that takes no route marks the start)."""
        result = self.run_exe(self.client, ["--register", self.dll, "scan", "open " + MARK, *commands],
                              timeout=timeout)
        self.assertEqual(result.returncode, 0, result)
        out = result.stdout.decode().splitlines()
        count = int(out[0].split()[1])
        self.assertEqual(out[1 + count], "OPEN 0")
        traces = result.traces
        return out[2 + count:], traces[traces.index(MARK.encode()) + 1:]

    @staticmethod
    def after(traces, first):
        """The traces from the first one equal to `first` on."""
        return traces[traces.index(first):]

    def test_serial_session(self):
        sim = self.start_board("serial")
        data = pattern(300, 1)
        out, traces = self.client_run(
            "open COM5",
            "write_int @ 0xA5 0x20000000", "write_short @ -1 0x20000004", "write_byte @ 0x0A 0x20000006",
            "read_int @ 0x20000000", "read_short @ 0x20000004", "read_byte @ 0x20000006",
            "write_data @ 0x20001000 pattern:300:1", "read_data @ 0x20001000 0x1010",
            "write_int @ 1 0x20000002", "read_short @ 0x101",
            "go @ 0x20000000", "close @", "read_int @ 0x20000000")
        self.assertNotEqual(out[0], "OPEN 0")
        self.assertEqual(out[1:], [
            "ERR 0", "ERR 0", "ERR 0",
            "VALUE 0x000000A5 ERR 0", "VALUE 0xFFFF ERR 0", "VALUE 0x0A ERR 0",
            "ERR 0", data_line(data + b"\xFF" * (0x1010 - 300)),
            "ERR 61442", "VALUE 0x0000 ERR 61442",
            "ERR 0", "CLOSE", "VALUE 0x00000000 ERR 61441"])
        self.assertEqual(sim.wire("RX"),
                         b"\x80\x80#N#W20000000,000000A5#H20000004,FFFF#O20000006,0A#"
                         b"w20000000,4#h20000004,2#o20000006,1#"
                         b"S20001000,0000012C#" + xmodem_blocks(data) + EOT +
                         b"R20001000,00001000#C" + ACK * 33 + b"R20002000,00000010#C" + ACK * 2 +
                         b"G20000000#T#")
        self.assertEqual(traces, [
            b"Found Name", b"Openning COM port:", b"\\\\.\\COM5", b"Open the COM port: OK", b"COM5",
            b"Openning COM port:", b"\\\\.\\COM5", b"Launch QN37Boot_Go", b"ACK"])
        tx = sim.wire("TX")
        self.assertTrue(tx.startswith(b"OK\xA5\x00\x00\x00\xFF\xFF\x0A"), tx[:16])
        self.assertTrue(tx.endswith(b"\x06BYE"), tx[-8:])

    def test_usb_session(self):
        sim = self.start_board("usb")
        data = pattern(65536, 2)
        out, traces = self.client_run(
            "open \\USBserial\\COM6",
            "write_int @ 0x12345678 0x20000000", "write_short @ 0x1234 0x20000010",
            "write_byte @ 0x5A 0x20000013", "read_int @ 0x20000000", "read_short @ 0x20000010",
            "read_byte @ 0x20000013", "write_data @ 0x20010000 pattern:65536:2",
            "read_data @ 0x20010000 65536", "read_data @ 0x20010010 100", "read_data @ 0x20010000 0",
            "go @ 0x20000000", "close @")
        self.assertNotEqual(out[0], "OPEN 0")
        self.assertEqual(out[1:], [
            "ERR 0", "ERR 0", "ERR 0", "VALUE 0x12345678 ERR 0", "VALUE 0x1234 ERR 0", "VALUE 0x5A ERR 0",
            "ERR 0", data_line(data), data_line(data[0x10:0x10 + 100]), data_line(b""), "ERR 0", "CLOSE"])
        self.assertEqual(sim.wire("RX"),
                         b"N#W20000000,12345678#H20000010,1234#O20000013,5A#"
                         b"w20000000,4#h20000010,2#o20000013,1#"
                         b"S20010000,0000FC00#" + data[:0xFC00] + b"S2001FC00,00000400#" + data[0xFC00:] +
                         b"R20010000,0000FFFF#o2001FFFF,4#R20010010,00000064#G20000000#T#")
        self.assertEqual(traces, [b"\\USBserial\\COM6", b"Launch QN37Boot_Go"])

    def test_usb_comm_type_1_is_traced_at_open(self):
        sim = self.start_board("usb")
        out, traces = self.client_run("usbcommtype 1", "open \\USBserial\\COM6", "read_int @ 0", "close @")
        self.assertEqual(out[2:], ["VALUE 0xFFFFFFFF ERR 0", "CLOSE"])
        self.assertEqual(traces, [b"\\USBserial\\COM6", b"usbCommType"])
        self.assertEqual(sim.wire("RX"), b"N#w00000000,4#T#")

    def test_serial_block_transfers_recover_or_give_up(self):
        # Byte 60 of the first block sent is lost; the board hangs for good
        # in the second transfer, after one block.
        sim = self.start_board("serial", faults=["drop-byte=60", "hangup=1,at=3,for=0"])
        data = pattern(256, 3)
        out, traces = self.client_run(
            "open COM5", "write_data @ 0x20000000 pattern:256:3", "read_data @ 0x20000000 256",
            "write_data @ 0x20000000 pattern:256:3", "write_int @ 1 0x20000000")
        self.assertEqual(out[1:], ["ERR 0", data_line(data), "ERR 61444", "ERR 0"])
        self.assertEqual(self.after(traces, b"XMD_Xdown Pipe ERROR"), [
            b"XMD_Xdown Pipe ERROR", b"Openning COM port:", b"\\\\.\\COM5",
            # The write that gives up: no reply to its second block, then
            # twice no start character; the port is reopened after each.
            b"Openning COM port:", b"\\\\.\\COM5",
            b"ReadPipe Timeout!", b"Openning COM port:", b"\\\\.\\COM5",
            b"ReadPipe Timeout!", b"Openning COM port:", b"\\\\.\\COM5"])
        rx = sim.wire("RX")
        # The block write command goes once per call, whatever the retries.
        self.assertEqual(rx.count(b"S20000000,00000100#"), 2)
        self.assertTrue(rx.endswith(b"W20000000,00000001#"), rx[-40:])

    def test_a_silent_board_closes_the_pipe_and_go_without_ack_still_succeeds(self):
        sim = self.start_board("serial", faults=["silent,at=2,times=2"])
        out, traces = self.client_run("open COM5", "go @ 0x20000000", "read_int @ 0x20000000",
                                      "write_int @ 1 0x20000000")
        self.assertEqual(out[1:], ["ERR 0", "VALUE 0x00000000 ERR 61445", "ERR 61441"])
        self.assertEqual(self.after(traces, b"Launch QN37Boot_Go"),
                         [b"Launch QN37Boot_Go"] + [b"ReadPipe Timeout!"] * 5 + [b"NO ACK"] +
                         [b"ReadPipe Timeout!"])  # the word read; "T#" is answered
        self.assertTrue(sim.wire("RX").endswith(b"G20000000#w20000000,4#T#"))

    def test_a_board_that_does_not_answer_the_opening_is_refused(self):
        for mode, name, hello in (("serial", "COM5", b"\x80\x80#N#"), ("usb", "\\USBserial\\COM6", b"N#")):
            with self.subTest(mode):
                sim = self.start_board(mode, faults=["silent-after=0"])
                out, traces = self.client_run("open " + name)
                self.assertEqual(out, ["OPEN 0"])
                self.assertIn(b"The board did not answer", traces)
                self.assertEqual(sim.wire("RX"), hello + b"T#")

    def test_unusable_blocks_are_refused_before_anything_is_sent(self):
        sim = self.start_board("usb")
        out, _ = self.client_run("open \\USBserial\\COM6", "write_data @ 0 null:8", "read_data @ 0 -5",
                                 "read_int @ 0", "close @")
        self.assertEqual(out[1:], ["ERR 61445", data_line(b"", 61445, size=-5), "VALUE 0xFFFFFFFF ERR 0", "CLOSE"])
        self.assertEqual(sim.wire("RX"), b"N#w00000000,4#T#")

    def test_ports_that_cannot_be_opened(self):
        # Both ports are listed, but nothing is behind them.
        out, traces = self.client_run("open COM5", "open COM5", "open \\USBserial\\COM6",
                                      "open \\USBserial\\COM6")
        self.assertEqual(out, ["OPEN 0"] * 4)
        self.assertEqual(traces, [
            b"Found Name", b"Openning COM port:", b"\\\\.\\COM5", b"Openning COM port: INVALID_HANDLE_VALUE",
            b"Can not open the COM port", b"COM5",
            b"COM5",  # the pipe is gone: no route finds it
            b"\\USBserial\\COM6", b"\\USBserial\\COM6"])


if __name__ == "__main__":
    unittest.main()
