"""The layer check, on the product's sources and on small trees that break it."""
import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

import check_calls
import check_layers

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class ProductSources(unittest.TestCase):
    def test_every_include_points_down(self):
        found = check_layers.violations(ROOT)
        self.assertEqual(found, [], "\n" + "\n".join(found))

    def test_every_product_folder_is_in_the_table(self):
        for folder in check_layers.MAY_USE:
            self.assertTrue(os.path.isdir(os.path.join(ROOT, folder)), folder)


class SmallTrees(unittest.TestCase):
    # (source file, include, flagged)
    CASES = [
        ("base/trace.cpp", "base/pause.h", False),
        ("automation/pipe.cpp", "base/trace.h", False),
        ("monitor/xmodem.cpp", "automation/pipe.h", False),
        ("wiring/scan.cpp", "probe/jlink_pipe.h", False),
        ("server/korvo_object.h", "wiring/in_process.h", False),
        ("automation/pipe.cpp", "KORVO_DLL_h.h", False),         # generated, no folder
        ("monitor/serial_pipe.cpp", "scripted_port.h", False),   # beside the source
        ("base/trace.cpp", "automation/errors.h", True),
        ("discovery/port_enum.cpp", "automation/errors.h", True),  # sideways
        ("automation/scan.cpp", "monitor/serial_pipe.h", True),
        ("automation/korvodll.cpp", "probe/jlink_pipe.h", True),
        ("monitor/serial_pipe.cpp", "probe/jlink_pipe.h", True),   # sideways
        ("probe/jlink_pipe.cpp", "wiring/scan.h", True),
        ("wiring/scan.cpp", "server/server_module.h", True),
        ("monitor/deep/leaf.cpp", "../../wiring/scan.h", True),    # relative
        ("fastlink/loader_link.cpp", "monitor/port.h", False),
        ("fastlink/frame.cpp", "automation/errors.h", True),      # past the port seam
        ("monitor/port_posix.cpp", "fastlink/wire.h", True),
    ]

    def test_cases(self):
        for source, include, flagged in self.CASES:
            with self.subTest(source=source, include=include), tempfile.TemporaryDirectory() as root:
                path = os.path.join(root, source)
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as out:
                    out.write('// first line\n#include <cstdint>\n  #  include "%s"  // why\n' % include)
                found = check_layers.violations(root)
                self.assertEqual(len(found), 1 if flagged else 0, found)

    def test_message_names_the_line_and_what_the_folder_may_use(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "monitor"))
            with open(os.path.join(root, "monitor", "xmodem.cpp"), "w") as out:
                out.write('#include "automation/pipe.h"\n\n#include "wiring/scan.h"\n')
            self.assertEqual(check_layers.violations(root), [
                'monitor/xmodem.cpp:3: #include "wiring/scan.h" runs up the layers: '
                "monitor/ may use only itself and automation/, base/"])
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
            self.assertIn("monitor/xmodem.cpp:3:", printed.getvalue())

    def test_folders_on_top_may_use_anything(self):
        with tempfile.TemporaryDirectory() as root:
            for source in ("tests/unit/scan/scan_test.cpp", "bench/monitor_bench.cpp", "simulators/probe/x.cpp"):
                os.makedirs(os.path.join(root, os.path.dirname(source)))
                with open(os.path.join(root, source), "w") as out:
                    out.write('#include "server/registration.h"\n#include "wiring/scan.h"\n')
            self.assertEqual(check_layers.violations(root), [])
            self.assertEqual(check_layers.main(["check_layers.py", root]), 0)


class FileCircles(unittest.TestCase):
    # {object: (defined, used)}, and the circles expected
    CASES = [
        ("a chain", {"a.o": ({"fa"}, {"fb"}), "b.o": ({"fb"}, {"fc"}), "c.o": ({"fc"}, set())}, []),
        ("two files", {"a.o": ({"fa"}, {"fb"}), "b.o": ({"fb"}, {"fa"}), "c.o": ({"fc"}, {"fa"})},
         [["a.o", "b.o"]]),
        ("three round", {"a.o": ({"fa"}, {"fb"}), "b.o": ({"fb"}, {"fc"}), "c.o": ({"fc"}, {"fa"})},
         [["a.o", "b.o", "c.o"]]),
        ("a variable", {"a.o": ({"g_x"}, {"fb"}), "b.o": ({"fb"}, {"g_x"})}, [["a.o", "b.o"]]),
        ("what no file defines", {"a.o": ({"fa"}, {"printf"}), "b.o": ({"fb"}, {"printf", "fa"})}, []),
        ("two apart", {"a.o": ({"fa"}, {"fb"}), "b.o": ({"fb"}, {"fa"}), "c.o": ({"fc"}, {"fd"}),
                       "d.o": ({"fd"}, {"fc"})}, [["a.o", "b.o"], ["c.o", "d.o"]]),
    ]

    def test_cases(self):
        for name, table, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual([group for group, _ in check_calls.circles(table)], expected)

    def test_built_objects(self):
        compiler = shutil.which("cc")
        if compiler is None:
            self.skipTest("no C compiler")
        sources = {
            "a.c": "int fb(void); int g_a = 1; int fa(void) { return fb(); }",
            "b.c": "extern int g_a; int fb(void) { return g_a; }",
            "c.c": "int fa(void); int fc(void) { return fa(); }",
            # an inline definition in every user makes no edge
            "d.c": "__attribute__((weak)) int fa(void) { return 0; } int fd(void) { return fa(); }",
        }
        with tempfile.TemporaryDirectory() as root:
            objects = []
            for source, text in sources.items():
                with open(os.path.join(root, source), "w") as out:
                    out.write(text + "\n")
                objects.append(os.path.join(root, source[:-2] + ".o"))
                subprocess.run([compiler, "-c", "-o", objects[-1], os.path.join(root, source)], check=True)
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                self.assertEqual(check_calls.main(["check_calls.py"] + objects), 1)
            self.assertIn("these files call each other in a circle: a.o, b.o\n", printed.getvalue())
            self.assertIn("  b.o uses g_a of a.o\n", printed.getvalue())
            self.assertNotIn("c.o,", printed.getvalue())
            self.assertNotIn("d.o", printed.getvalue().split("\n")[0])
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_calls.main(["check_calls.py"] + objects[2:]), 0)


if __name__ == "__main__":
    unittest.main()
