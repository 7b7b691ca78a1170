"""korvo.exe on eight simulated boards at once under Wine: four plain serial
ports and four boot USB ports registered through the Setup API device
fixture, each board served by its own worker korvo.exe."""

import hashlib
import json
import unittest

import harness
from korvo_host import KORVO_HOME as HOME, install_korvo, start_board, pattern

KORVO = HOME + "korvo.exe"
STAMP_AT = 0x20010000
SERIAL = (5, 6, 7, 8)
USB = (9, 10, 11, 12)


def name(port):
    return f"\\USBserial\\COM{port}" if port in USB else f"COM{port}"


class GangTest(harness.WineTestCase):
    prefix_tag = "gang"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fixture = harness.windows_output("devfixture")
        ports = [["remove-all"]]
        for k, port in enumerate(SERIAL):
            ports.append(["add", f"ACPI\\PNP0501\\{k + 1}", "--friendly", f"Communications Port (COM{port})",
                          "--desc", "Communications Port", "--port-name", f"COM{port}"])
        for k, port in enumerate(USB):
            ports.append(["add", f"USB\\VID_C0DE&PID_6124\\000{k + 1}", "--friendly", f"QN37 Boot (COM{port})",
                          "--desc", "QN37 Boot", "--location", f"USB port {k + 1}", "--port-name", f"COM{port}",
                          "--no-interface"])
        for args in ports:
            result = cls.prefix.run(fixture, args, traces=False)
            if result.returncode != 0:
                raise AssertionError(f"devfixture {' '.join(args)} failed: {result}")
        install_korvo(cls.prefix, probe_library=False)

    def setUp(self):
        super().setUp()
        self.image = self.scratch / "app.bin"
        self.image.write_bytes(pattern(20000, 3))

    def boards(self, faults=None):
        faults = faults or {}
        return {port: start_board(self, "usb" if port in USB else "serial", port, f"com{port}", faults.get(port, ()))
                for port in SERIAL + USB}

    def gang(self, *options):
        log = self.scratch / "station.log"
        args = ["--device", "all", "--log", harness.to_windows_path(log), *options,
                "load", harness.to_windows_path(self.image), "--addr", "0x20000000"]
        result = self.run_exe(KORVO, args, traces=False, timeout=240)
        records = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        return result, records

    def test_every_board_loads_verifies_and_gets_its_stamp_in_order(self):
        boards = self.boards()
        result, log = self.gang("--json", "--jobs", "5", "--stamp", f"{STAMP_AT:#x}:serial32=1000")
        self.assertEqual(result.returncode, 0, result)
        records = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(sorted(r["device"] for r in records), sorted(name(p) for p in SERIAL + USB))
        self.assertEqual([r["stamp"] for r in records], list(range(1000, 1008)))
        self.assertEqual({r["outcome"] for r in records}, {"ok"})
        by_device = {r["device"]: r["stamp"] for r in records}
        for port, board in boards.items():
            with self.subTest(port=port):
                self.assertIn(f"command W{STAMP_AT:08X},{by_device[name(port)]:08X}#", board.events())
        digest = hashlib.sha256(self.image.read_bytes()).hexdigest()
        self.assertEqual(len(log), 8)
        for record in log:
            self.assertEqual((record["outcome"], record["sha256"], record["bytes"]), ("ok", digest, 20000))
            self.assertEqual(record["stamp"], {"address": STAMP_AT, "value": by_device[record["device"]]})

    def test_a_failing_and_a_silent_board_leave_the_others_to_finish(self):
        boards = self.boards({6: ("hangup=3,for=0",), 11: ("silent-after=0",)})
        result, log = self.gang()
        self.assertEqual(result.returncode, 3, result)
        err = result.stderr.decode()
        self.assertIn("korvo: 2 of 8 boards failed:", err)
        self.assertIn("  COM6 (", err)
        self.assertIn("  \\USBserial\\COM11 (", err)
        outcome = {r["device"]: r["outcome"] for r in log}
        self.assertEqual(outcome, {name(p): "failed" if p in (6, 11) else "ok" for p in SERIAL + USB})
        for port, board in boards.items():
            if port in (6, 11):
                continue
            with self.subTest(port=port):
                done = "raw block write" if port in USB else "xmodem receive: done"
                self.assertTrue(any(done in e for e in board.events()), board.events()[-5:])


if __name__ == "__main__":
    unittest.main()
