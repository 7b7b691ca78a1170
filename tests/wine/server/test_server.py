"""The COM server under Wine: registration, early-bound and late-bound use."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness
from harness import WineTestCase
from korvo_host import add_standard_ports, start_board

CLSID = "{9134A311-8E15-4E32-9B15-C155371411A5}"
IID = "{2248E795-38C4-4ACA-A482-8ECF2206387C}"
LIBID = "{DB28E5A7-4F56-4E38-90D7-99A83B0EC356}"

SYSTEM32 = "C:\\windows\\system32\\"
REGSVR32, REG, CSCRIPT = SYSTEM32 + "regsvr32.exe", SYSTEM32 + "reg.exe", SYSTEM32 + "cscript.exe"

# regsvr32's exit codes under Wine.
REGSVR_OK, REGSVR_NO_DLL, REGSVR_NO_ENTRY, REGSVR_FAILED = 0, 3, 4, 5


def dll():
    return harness.windows_output("KORVO_DLL.DLL")


def sz(text):
    return ("REG_SZ", text)


def class_tree(path):
    return {
        "": {"(Default)": sz("KORVODLL Class")},
        "InprocServer32": {"(Default)": sz(path), "ThreadingModel": sz("Both")},
        "ProgID": {"(Default)": sz("KORVO_DLL.KORVODLL.1")},
        "Programmable": {},
        "TypeLib": {"(Default)": sz(LIBID)},
        "VersionIndependentProgID": {"(Default)": sz("KORVO_DLL.KORVODLL")},
    }


PROGID_TREES = {
    "KORVO_DLL.KORVODLL.1": {"": {"(Default)": sz("KORVODLL Class")}, "CLSID": {"(Default)": sz(CLSID)}},
    "KORVO_DLL.KORVODLL": {
        "": {"(Default)": sz("KORVODLL Class")},
        "CLSID": {"(Default)": sz(CLSID)},
        "CurVer": {"(Default)": sz("KORVO_DLL.KORVODLL.1")},
    },
}


class ServerTestCase(WineTestCase):
    prefix_tag = "server"

    def wine(self, *args, input=None, env=None):
        return self.prefix.run(args[0], args[1:], traces=False, input=input, env=env)

    def regsvr32(self, *args):
        return self.wine(REGSVR32, "/s", *args).returncode

    def tree(self, key):
        """{relative subkey: {value name: (type, data)}} of HKCR\\key, or None."""
        r = self.wine(REG, "query", "HKCR\\" + key, "/s")
        if r.returncode != 0:
            return None
        root = "HKEY_CLASSES_ROOT\\" + key
        # reg leaves out the heading of a root key without values.
        tree, current = {"": {}}, None
        for line in r.stdout.decode("latin-1").splitlines():
            if line.startswith("HKEY_"):
                self.assertTrue(line.upper().startswith(root.upper()), line)
                current = line[len(root):].lstrip("\\")
                tree[current] = {}
            elif line.startswith("    ") and current is not None:
                parts = re.split(r" {4}", line.strip(), maxsplit=2)
                tree[current][parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
        return tree

    def assert_registered(self, path):
        self.assertEqual(self.tree("CLSID\\" + CLSID), class_tree(path))
        for key, expected in PROGID_TREES.items():
            self.assertEqual(self.tree(key), expected, key)
        typelib = self.tree("TypeLib\\" + LIBID)
        self.assertEqual(typelib["1.0"]["(Default)"], sz("KORVO_DLL 1.0 Type Library"))
        self.assertEqual(typelib["1.0\\409\\win32"]["(Default)"], sz(path))
        interface = self.tree("Interface\\" + IID)
        self.assertEqual(interface["TypeLib"]["(Default)"], sz(LIBID))


class RegistrationTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.path = self.install(dll())
        self.addCleanup(self.regsvr32, "/u", self.path)

    def test_register_writes_the_key_tree(self):
        self.assertEqual(self.regsvr32(self.path), REGSVR_OK)
        self.assert_registered(self.path)

    def test_registering_again_rebuilds_the_class_key(self):
        self.assertEqual(self.regsvr32(self.path), REGSVR_OK)
        class_key = "HKCR\\CLSID\\" + CLSID
        for args in (["add", class_key + "\\Stray\\Deeper", "/f"],
                     ["add", class_key + "\\Programmable", "/v", "Stray", "/d", "x", "/f"]):
            self.assertEqual(self.wine(REG, *args).returncode, 0)
        self.assertEqual(self.regsvr32(self.path), REGSVR_OK)
        self.assert_registered(self.path)

    def test_unregister_removes_the_keys_and_keeps_clsid(self):
        self.assertEqual(self.regsvr32(self.path), REGSVR_OK)
        # Another product's subkey keeps a plain key; a forced key goes whole.
        self.wine(REG, "add", "HKCR\\KORVO_DLL.KORVODLL\\Foreign", "/f")
        self.wine(REG, "add", "HKCR\\CLSID\\" + CLSID + "\\Programmable\\Foreign", "/f")
        self.assertEqual(self.regsvr32("/u", self.path), REGSVR_OK)
        for key in ("CLSID\\" + CLSID, "KORVO_DLL.KORVODLL.1", "TypeLib\\" + LIBID, "Interface\\" + IID):
            self.assertIsNone(self.tree(key), key)
        self.assertEqual(self.tree("KORVO_DLL.KORVODLL"), {"": {}, "Foreign": {"(Default)": sz("")}})
        self.assertEqual(self.wine(REG, "query", "HKCR\\CLSID").returncode, 0)
        # With the type library gone, a second removal reports its failure.
        self.assertEqual(self.regsvr32("/u", self.path), REGSVR_FAILED)

    def test_regsvr32_exit_codes(self):
        probe_dll = self.install(harness.windows_output("JLinkARM.dll"))
        cases = [
            ("missing file", [self.c_dir + "\\absent.dll"], REGSVR_NO_DLL),
            ("no DllRegisterServer", [probe_dll], REGSVR_NO_ENTRY),
            ("registered", [self.path], REGSVR_OK),
            ("unregistered", ["/u", self.path], REGSVR_OK),
        ]
        for name, args, code in cases:
            with self.subTest(name):
                self.assertEqual(self.regsvr32(*args), code)


class EarlyBoundTest(ServerTestCase):
    """server_checks.exe, an early-bound C++ host, one group per test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = "C:\\server\\"
        cls.path = cls.prefix.install(dll(), folder)
        cls.checks = cls.prefix.install(harness.windows_output("server_checks"), folder)
        cls.prefix.install(harness.windows_output("JLinkARM.dll"), folder)
        r = cls.prefix.run(REGSVR32, ["/s", cls.path], traces=False)
        if r.returncode != REGSVR_OK:
            raise AssertionError(f"regsvr32 failed: {r}")

    def run_group(self, group, env=None, path=None):
        r = self.wine(self.checks, group, path or self.path, env=env)
        out = r.stdout.decode("latin-1").replace("\r\n", "\n")
        failures = [line for line in out.splitlines() if line.startswith("FAIL")]
        self.assertEqual(failures, [], out)
        self.assertIn(f"END {group} 0\n", out)
        self.assertEqual(r.returncode, 0, out)

    def test_object_identity_and_counts(self):
        self.run_group("identity")

    def test_aggregation_with_an_outer_object(self):
        self.run_group("aggregation")

    def test_class_object_and_unload_permission(self):
        self.run_group("classobject")

    def test_com_unloads_the_dll_only_when_free(self):
        self.run_group("unload")

    def test_dispatch_from_the_registered_type_library(self):
        self.run_group("dispatch")

    def test_type_library_contents(self):
        self.run_group("typelib")

    def test_resources(self):
        self.run_group("resources")

    def test_registration_without_memory(self):
        self.addCleanup(self.regsvr32, self.path)
        self.run_group("nomemory")

    def test_without_registered_type_library(self):
        # The group removes the library's registration and registers again.
        self.addCleanup(self.regsvr32, self.path)
        self.run_group("notypelib")

    def test_objects_share_pipes(self):
        scenario = self.scratch / "probe.txt"
        scenario.write_text("[probe 111]\nfamily = 3\nmem = 0x400E0740 0x0A5C07C1\n")
        log = self.scratch / "probe.log"
        self.run_group("pipes", env={"KORVO_PROBE_SCENARIO": str(scenario), "KORVO_PROBE_LOG": str(log)})
        calls = [line.split()[0] for line in log.read_text().splitlines()]
        # Opened twice and closed twice, both times by the host: releasing
        # the objects closed nothing, and the DLL stayed until the host closed.
        self.assertEqual((calls.count("JLINKARM_Open"), calls.count("JLINKARM_Close")), (2, 2), calls)
        self.assertEqual(calls[-1], "JLINKARM_Close")

    def test_an_open_port_keeps_the_module(self):
        add_standard_ports(lambda exe, args: self.wine(exe, *args), harness.windows_output("devfixture"))
        boards = {"COM5": start_board(self, "serial", 5, "serial"), "\\USBserial\\COM6": start_board(self, "usb", 6, "usb")}
        for device, board in boards.items():
            with self.subTest(device=device):
                self.run_group("portunload", path=device)
                # Opened and closed by the host, never by an unload.
                self.assertTrue(board.wire("RX").endswith(b"T#"), board.wire("RX"))


class InstalledFilesTest(unittest.TestCase):
    """What `cmake --install` ships for hosts."""

    def test_no_build_machine_path_in_what_ships(self):
        build = Path(os.environ.get("KORVO_WINDOWS_BUILD", "build/windows")).resolve()
        source = Path(__file__).resolve().parents[3]
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["cmake", "--install", str(build), "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            files = {f.relative_to(prefix).as_posix(): f.read_bytes() for f in Path(prefix).rglob("*") if f.is_file()}
            self.assertEqual(sorted(files), ["bin/KORVO_DLL.DLL", "bin/korvo.exe", "include/KORVO_DLL_h.h", "include/KORVO_DLL_i.c",
                                             "lib/KORVO_DLL.tlb"])
            for name, data in files.items():
                for folder in (source, build):
                    self.assertNotIn(str(folder).encode(), data, name)
            for name in ("include/KORVO_DLL_h.h", "include/KORVO_DLL_i.c"):
                self.assertIn(b" from KORVO_DLL.idl ", files[name].split(b"\n", 1)[0], name)


VBSCRIPT = """\
On Error Resume Next
Sub Report(what)
  WScript.Echo what & " " & Hex(Err.Number)
  Err.Clear
End Sub
Set o = CreateObject("{progid}")
Report "create"
o.QN37Boot_Close 0
Report "close"
o.QN37Boot_JlinkSetSpeed 0, 1000
Report "speed"
o.QN37Boot_UsbCommType 7
Report "usbcommtype"
o.QN37Boot_JlinkInterface 1
Report "jlinkinterface"
o.qn37boot_jlinksettimeout 500
Report "jlinktimeout"
o.QN37Boot_Nothing 1
Report "unknown"
WScript.Echo "END"
"""

JSCRIPT = """\
function report(what, f) {{
  try {{ f(); WScript.Echo(what + " 0"); }}
  catch (e) {{ WScript.Echo(what + " " + (e.number >>> 0).toString(16).toUpperCase()); }}
}}
var o;
report("create", function () {{ o = new ActiveXObject("{progid}"); }});
report("close", function () {{ o.QN37Boot_Close(0); }});
report("speed", function () {{ o.QN37Boot_JlinkSetSpeed(0, 1000); }});
report("usbcommtype", function () {{ o.QN37Boot_UsbCommType(7); }});
report("jlinkinterface", function () {{ o.QN37Boot_JlinkInterface(1); }});
report("jlinktimeout", function () {{ o.QN37Boot_JlinkSetTimeout(500); }});
report("unknown", function () {{ o.QN37Boot_Nothing(1); }});
WScript.Echo("END");
"""

CALLS = ["close", "speed", "usbcommtype", "jlinkinterface", "jlinktimeout"]
# "Object doesn't support this property or method", in each engine.
UNKNOWN_MEMBER = {"vbs": "1B6", "js": "800A01B6"}
TYPE_E_LIBNOTREGISTERED = "8002801D"


class LateBoundTest(ServerTestCase):
    """Wine's cscript with VBScript and JScript."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.path = cls.prefix.install(dll(), "C:\\server\\")
        r = cls.prefix.run(REGSVR32, ["/s", cls.path], traces=False)
        if r.returncode != REGSVR_OK:
            raise AssertionError(f"regsvr32 failed: {r}")

    def script(self, language, progid):
        source = (VBSCRIPT if language == "vbs" else JSCRIPT).format(progid=progid)
        path = self.scratch / f"calls.{language}"
        path.write_text(source.replace("\n", "\r\n"))
        r = self.wine(CSCRIPT, "//nologo", harness.to_windows_path(path))
        lines = r.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
        # cscript reports no script error; the marker proves the end was reached.
        self.assertEqual(lines[-1:], ["END"], r)
        return dict(line.split(" ", 1) for line in lines[:-1])

    def test_methods_with_input_values(self):
        for language in ("vbs", "js"):
            for progid in ("KORVO_DLL.KORVODLL", "KORVO_DLL.KORVODLL.1"):
                with self.subTest(language=language, progid=progid):
                    results = self.script(language, progid)
                    expected = {"create": "0", "unknown": UNKNOWN_MEMBER[language]}
                    expected.update({call: "0" for call in CALLS})
                    self.assertEqual(results, expected)

    def test_without_registered_type_library(self):
        self.addCleanup(self.regsvr32, self.path)
        self.assertEqual(self.wine(REG, "delete", "HKCR\\TypeLib\\" + LIBID, "/f").returncode, 0)
        for language in ("vbs", "js"):
            with self.subTest(language=language):
                results = self.script(language, "KORVO_DLL.KORVODLL")
                self.assertEqual(results["create"], "0")
                for call in CALLS:
                    self.assertEqual(results[call].rjust(8, "0"), TYPE_E_LIBNOTREGISTERED, call)


if __name__ == "__main__":
    unittest.main()
