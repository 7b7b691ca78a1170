"""The product DLL's image: a PE32 i386 DLL with exactly the four COM
exports by name, importing nothing but the operating system's own DLLs."""
import os
import re
import subprocess
import unittest

SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "setupapi.dll",
               "user32.dll", "version.dll"}
EXPORTS = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}


class DllImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = os.environ["KORVO_DLL_PATH"]
        objdump = os.environ.get("KORVO_OBJDUMP", "i686-w64-mingw32-objdump")
        cls.headers = subprocess.run([objdump, "-f", cls.path], capture_output=True, text=True, check=True).stdout
        cls.private = subprocess.run([objdump, "-p", cls.path], capture_output=True, text=True, check=True).stdout

    def test_is_a_32_bit_dll_named_as_shipped(self):
        self.assertEqual(os.path.basename(self.path), "KORVO_DLL.DLL")
        self.assertIn("file format pei-i386", self.headers)
        self.assertRegex(self.private, r"Characteristics [0-9a-f]+[\s\S]*?DLL")

    def test_exports_exactly_the_four_entry_points_by_name(self):
        table = self.private.split("[Ordinal/Name Pointer] Table", 1)[1]
        names = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table.split("\n\n", 1)[0], re.M))
        self.assertEqual(names, EXPORTS)

    def test_imports_only_system_dlls(self):
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", self.private)}
        self.assertTrue(imported, "no import table found")
        self.assertLessEqual(imported, SYSTEM_DLLS, f"unexpected imports: {sorted(imported - SYSTEM_DLLS)}")


if __name__ == "__main__":
    unittest.main()
