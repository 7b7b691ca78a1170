"""Port discovery and the device scan under Wine, through the real Setup API.

The device fixture (devfixture.exe) makes the ports in the prefix; the
enumerations run in discovery_host.exe, the scan in KORVO_DLL.DLL through
korvo_client.exe. Traces are compared byte for byte.
"""

import os
import subprocess
import unittest

import harness

COMPORT = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
END_OF_WALK = b"Can't SetupDiEnumDeviceInfo "


def wine_path(instance_id):
    """The device path that Wine makes for a fixture port's interface."""
    return "\\\\?\\" + instance_id.lower().replace("\\", "#") + "#" + COMPORT + "\\port"


def accepted(path, port, friendly, desc, on_usb):
    lines = [f"Device path({path}) for use with CreateFile()", f"Simple name is {port}",
             f"Full name ({friendly})to be displayed to a user"]
    if on_usb:
        lines.append("Connected to the USB bus")
    lines.append(f"friendly name({desc}) without the COMx")
    return [line.encode()[:255] for line in lines]


class FixtureCase(harness.WineTestCase):
    prefix_tag = "discovery"

    def setUp(self):
        super().setUp()
        self.fixture = harness.windows_output("devfixture")
        result = self.run_exe(self.fixture, ["remove-all"], traces=False)
        self.assertEqual(result.returncode, 0, result)

    def add(self, instance_id, port=None, friendly=None, desc=None, location=None,
            interface=True, hw_key=True, path=None):
        args = ["add", instance_id]
        for option, value in (("--friendly", friendly), ("--desc", desc), ("--location", location),
                              ("--port-name", port), ("--path", path)):
            if value is not None:
                args += [option, value]
        if not interface:
            args.append("--no-interface")
        if not hw_key:
            args.append("--no-hw-key")
        result = self.run_exe(self.fixture, args, traces=False)
        self.assertEqual(result.returncode, 0, result)


class EnumerationTest(FixtureCase):
    def enumerate(self, *args):
        result = self.run_exe(harness.windows_output("discovery_host"), list(args))
        self.assertEqual(result.returncode, 0, result)
        lines = result.stdout.decode().splitlines()
        count = int(lines[0].split()[1])
        entries = [line.split(" ", 2)[2] for line in lines[1:]]
        return count, entries, result.traces

    def test_no_port(self):
        self.assertEqual(self.enumerate("com"), (0, ["untouched", "untouched"], []))
        self.assertEqual(self.enumerate("usb", "USB\\VID_C0DE&PID_6124"),
                         (0, ["untouched", "untouched"], [END_OF_WALK]))

    def test_com_walk_skips_what_does_not_qualify_and_ends_at_a_long_path(self):
        fits = "\\\\?\\" + "p" * 252  # 256 characters
        self.add("ROOT\\PORTS\\0001", "COM5", "F1", "D1", path=fits)
        self.add("ROOT\\PORTS\\0002", "COM6", "F2", "D2", path="\\\\?\\BTHENUM#{x}_BlueTooth#7")
        self.add("ROOT\\PORTS\\0003", "COM7", "Serial over Bluetooth (COM7)", "D3", location="usb 1")
        self.add("ROOT\\PORTS\\0004", "COM8", None, "D4")
        self.add("ROOT\\PORTS\\0005", "COM9", "F5", None)
        self.add("ROOT\\PORTS\\0006", None, "F6", "D6")
        self.add("ROOT\\PORTS\\0007", None, "F7", "D7", hw_key=False)
        self.add("ROOT\\PORTS\\0008", "COM10", "F8", "D8", location="USB port 3")
        self.add("ROOT\\PORTS\\0009", "COM11", "F9", "D9", path="\\\\?\\" + "q" * 253)  # 257
        self.add("ROOT\\PORTS\\0010", "COM12", "F10", "D10")
        count, entries, traces = self.enumerate("com")
        self.assertEqual(count, 3)
        self.assertEqual(entries, ["COM5", "COM7", "COM10", "untouched", "untouched"])
        expected = (accepted(fits, "COM5", "F1", "D1", False)
                    + accepted(wine_path("ROOT\\PORTS\\0003"), "COM7", "Serial over Bluetooth (COM7)", "D3", False)
                    + accepted(wine_path("ROOT\\PORTS\\0008"), "COM10", "F8", "D8", True)
                    + [b"SetupDiGetDeviceInterfaceDetail failed."])
        self.assertEqual(traces, expected)

    def test_usb_walk_matches_the_upper_cased_id_at_its_start(self):
        self.add("usb\\vid_c0de&pid_6124\\0001", "COM5", desc="Boot lower", interface=False)
        self.add("USB\\VID_C0DE&PID_2111\\0002", "COM6", desc="Other product", interface=False)
        self.add("USB\\XUSB\\VID_C0DE&PID_6124", "COM7", desc="Further in", interface=False)
        self.add("USB\\VID_C0DE&PID_6124\\0004", None, desc="No port name", interface=False)
        self.add("USB\\VID_C0DE&PID_6124\\0005", "COM8", interface=False)
        self.add("ROOT\\VID_C0DE&PID_6124\\0006", "COM9", desc="Not on USB")
        count, entries, traces = self.enumerate("usb", "USB\\VID_C0DE&PID_6124")
        self.assertEqual(count, 2)
        self.assertEqual(entries, ["COM5", "COM8", "untouched", "untouched"])
        self.assertEqual(traces, [
            b"InstanceID USB\\VID_C0DE&PID_2111\\0002",
            b"InstanceID USB\\VID_C0DE&PID_6124\\0001",
            b"Found QN37 USB to Serial", b"Device Description: Boot lower", b"COM5",
            b"InstanceID USB\\VID_C0DE&PID_6124\\0004",
            b"Found QN37 USB to Serial", b"Device Description: No port name",
            b"InstanceID USB\\VID_C0DE&PID_6124\\0005",
            b"Found QN37 USB to Serial", b"COM8",
            b"InstanceID USB\\XUSB\\VID_C0DE&PID_6124",
            END_OF_WALK])
        # The prefix is used as given: in lower case it matches nothing.
        count, entries, traces = self.enumerate("usb", "usb\\vid_c0de&pid_6124")
        self.assertEqual((count, entries[0]), (0, "untouched"))
        self.assertNotIn(b"Found QN37 USB to Serial", traces)


class ScanTest(FixtureCase):
    """QN37Boot_Scan in the DLL, driven through COM by korvo_client."""

    def setUp(self):
        super().setUp()
        self.dll = self.install(harness.windows_output("KORVO_DLL.DLL"))
        self.client = self.install(harness.windows_output("korvo_client"))
        # The probe listing's binding traces the library it loads.
        self.loaded = b"JLinkARM.dll loaded from " + self.install(harness.windows_output("JLinkARM.dll")).encode()
        self.scenario = self.scratch / "scenario.txt"
        self.probe_log = self.scratch / "probe.log"
        self.probes("")

    def probes(self, text):
        self.scenario.write_text(text + "\n")

    def env(self):
        return {"KORVO_PROBE_SCENARIO": str(self.scenario), "KORVO_PROBE_LOG": str(self.probe_log)}

    def client_run(self, *commands):
        result = self.run_exe(self.client, ["--register", self.dll, *commands], env=self.env())
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.decode().splitlines(), result.traces

    @staticmethod
    def scanned(names):
        return [f"SCAN {len(names)}"] + [f"DEV {name}" for name in names]

    def test_no_device(self):
        out, traces = self.client_run("scan")
        self.assertEqual(out, ["SCAN 0"])
        self.assertEqual(traces, [END_OF_WALK, END_OF_WALK, self.loaded, b"Total  0 serial com ports"])

    def test_boot_device_with_and_without_the_com_port_interface(self):
        boot = "USB\\VID_C0DE&PID_6124\\0001"
        boot_walk = [b"InstanceID " + boot.encode(), b"Found QN37 USB to Serial",
                     b"Device Description: QN37 Boot", b"COM5", END_OF_WALK,
                     b"InstanceID " + boot.encode(), END_OF_WALK]
        self.add(boot, "COM5", "QN37 Boot (COM5)", "QN37 Boot", "USB port 1", interface=False)
        out, traces = self.client_run("scan")
        self.assertEqual(out, self.scanned(["\\USBserial\\COM5"]))
        self.assertEqual(traces, boot_walk + [self.loaded, b"Total  0 serial com ports"])

        self.add(boot, "COM5", "QN37 Boot (COM5)", "QN37 Boot", "USB port 1")
        out, traces = self.client_run("scan")
        self.assertEqual(out, self.scanned(["\\USBserial\\COM5", "COM5"]))
        self.assertEqual(traces, boot_walk + [self.loaded]
                         + accepted(wine_path(boot), "COM5", "QN37 Boot (COM5)", "QN37 Boot", True)
                         + [b"Total  1 serial com ports"] + [b"COM5"] * 4)

    def test_product_2111_port_also_on_the_com_walk(self):
        port = "USB\\VID_C0DE&PID_2111\\0001"
        self.add(port, "COM7", "QN37 (COM7)", "QN37", "USB port 2")
        out, traces = self.client_run("scan")
        self.assertEqual(out, self.scanned(["COM7", "COM7"]))
        self.assertEqual(traces, [b"InstanceID " + port.encode(), END_OF_WALK,
                                  b"InstanceID " + port.encode(), b"Found QN37 USB to Serial",
                                  b"Device Description: QN37", b"COM7", END_OF_WALK]
                         + [b"COM7"] * 4 + [self.loaded]
                         + accepted(wine_path(port), "COM7", "QN37 (COM7)", "QN37", True)
                         + [b"Total  1 serial com ports"] + [b"COM7"] * 4)

    def test_everything_in_order_and_a_second_scan_changes_nothing(self):
        self.add("USB\\VID_C0DE&PID_2111\\0001", "COM7", desc="B", interface=False)
        self.add("USB\\VID_C0DE&PID_6124\\0002", "COM6", desc="A", interface=False)
        self.add("USB\\VID_C0DE&PID_6124\\0003", "C" * 21, desc="Long", interface=True,
                 friendly="Long", location="USB")
        self.add("ACPI\\PNP0501\\1", "COM5", "Communications Port (COM5)", "Communications Port")
        self.probes("[probe 111]\n[probe 222]\nfamily = 3")
        names = ["\\USBserial\\COM6", "COM7", "\\jlink\\ARM0\\SN:111", "\\jlink\\ARM1\\SN:222", "COM5", "C" * 21]
        out, traces = self.client_run("scan", "open \\jlink\\ARM1", "scan", "read_int @ 0x20000000", "close @")
        self.assertEqual(out[:7], self.scanned(names))
        self.assertNotEqual(out[7], "OPEN 0")
        self.assertEqual(out[8:15], self.scanned(names))
        # The handle opened before the second scan still names its pipe.
        self.assertEqual(out[15:], ["VALUE 0x00000000 ERR 0", "CLOSE"])
        why = ("Port name " + "C" * 21 + " is longer than 20 characters: not listed as \\USBserial\\").encode()
        self.assertEqual(traces.count(why), 2)
        self.assertEqual(traces.count(b"Total  2 serial com ports"), 2)

    def test_swapped_probes_keep_their_first_pipes(self):
        self.probes("[probe 111]\n[probe 222]")
        with InteractiveClient(self) as client:
            self.assertEqual(client.scan(), ["\\jlink\\ARM0\\SN:111", "\\jlink\\ARM1\\SN:222"])
            self.probes("[probe 222]\n[probe 111]")
            self.assertEqual(client.scan(), ["\\jlink\\ARM0\\SN:222", "\\jlink\\ARM1\\SN:111"])
            self.assertEqual(client.command("open \\jlink\\ARM0\\SN:222"), "OPEN 0")
            self.probe_log.write_text("")
            self.assertNotEqual(client.command("open \\jlink\\ARM0"), "OPEN 0")
            self.assertIn("JLINKARM_EMU_SelectByUSBSN 222 -> 0", self.probe_log.read_text().splitlines())
            self.assertEqual(client.command("close @"), "CLOSE")


class InteractiveClient:
    """korvo_client reading commands from stdin, so that a test can change
    the scenario between two commands of one process."""

    def __init__(self, test):
        self.test = test

    def __enter__(self):
        t = self.test
        env = dict(t.prefix.env)
        env.update(t.env())
        self.proc = subprocess.Popen(["wine", t.client, "--register", t.dll], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def scan(self):
        head = self.command("scan")
        self.test.assertTrue(head.startswith("SCAN "), head)
        return [self.proc.stdout.readline().rstrip("\n")[4:] for _ in range(int(head.split()[1]))]


if __name__ == "__main__":
    unittest.main()
