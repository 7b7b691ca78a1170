"""Tests of debughost and of the Wine harness itself."""

import os
import subprocess
import time
import unittest

import harness
from harness import WinePrefix, WineTestCase, decode_traces

# What trace_sample emits before its per-argument traces, in order.
SAMPLE_TRACES = [
    b"",
    b"two\nlines\r",
    b"back\\x41slash",
    bytes(0x20 + i % 95 for i in range(300)),
    bytes(range(1, 256)),
    b"caught:boom",
    b"veh:e0001234",
    b"wide",
    b"<" + b"x" * 4998 + b">",
]


def sample():
    return harness.windows_output("trace_sample")


class DecodeTracesTest(unittest.TestCase):
    def test_decodes_each_escape(self):
        cases = [
            (b"", []),
            (b"\n", [b""]),
            (b"a\n\n", [b"a", b""]),
            (b"\\\\x41\n", [b"\\x41"]),
            (b"\\n\\r\\x00\\xff\\x7f\n", [b"\n\r\x00\xff\x7f"]),
            (b"plain text\nnext\n", [b"plain text", b"next"]),
        ]
        for encoded, traces in cases:
            with self.subTest(encoded=encoded):
                self.assertEqual(decode_traces(encoded), traces)

    def test_rejects_malformed_input(self):
        for encoded in [b"no newline", b"\\q\n", b"\\x4\n", b"\\xZZ\n", b"\\xAB\n", b"end\\\n"]:
            with self.subTest(encoded=encoded):
                with self.assertRaises(ValueError):
                    decode_traces(encoded)


class DebugHostTest(WineTestCase):
    def test_records_exact_trace_bytes_in_order(self):
        r = self.run_exe(sample(), ["first", "--exit=42"])
        self.assertFalse(r.timed_out, r)
        self.assertEqual(r.traces, SAMPLE_TRACES + [b"arg:first", b"arg:--exit=42", b"end"])
        self.assertEqual(r.returncode, 42)
        # The child's stdout and stderr reach us through debughost.
        self.assertEqual(r.stdout.replace(b"\r\n", b"\n"), b"sample stdout\n")
        self.assertIn(b"sample stderr", r.stderr)

    def test_arguments_reach_the_child_unchanged(self):
        args = ["plain", "with space", 'quo"te', "trail\\", "two\\\\", "", 'a\\"b',
                "tab\there", "\\\\server\\share\\", '"', "x y\\"]
        r = self.run_exe(sample(), args)
        self.assertEqual(r.traces[len(SAMPLE_TRACES):-1],
                         [b"arg:" + a.encode() for a in args])

    def test_full_exit_code_is_reported(self):
        for code in [0, 7, 300, 0xC0000005]:
            with self.subTest(code=code):
                r = self.run_exe(sample(), [f"--exit={code}"])
                self.assertEqual(r.returncode, code, r)
                self.assertEqual(r.traces[-1], b"end")

    def test_timeout_kills_the_child(self):
        start = time.monotonic()
        r = self.run_exe(sample(), ["--sleep=30000"], timeout=1)
        self.assertLess(time.monotonic() - start, 10)
        self.assertTrue(r.timed_out, r)
        self.assertEqual(r.returncode, harness.EXIT_TIMEOUT)
        # Everything traced before the kill was kept.
        self.assertEqual(r.traces, SAMPLE_TRACES + [b"arg:--sleep=30000"])

    def test_missing_program_is_an_error_not_a_result(self):
        with self.assertRaises(RuntimeError):
            self.run_exe("C:\\no\\such.exe")

    def test_run_without_traces(self):
        r = self.run_exe(sample(), ["--exit=9"], traces=False)
        self.assertEqual((r.returncode, r.traces), (9, []))
        self.assertIn(b"sample stdout", r.stdout)

    def test_installed_files_and_paths_are_seen_by_windows(self):
        win = self.install(__file__, "copy.txt")
        self.assertEqual(self.prefix.windows_path(self.prefix.unix_path(win)), win)
        marker = self.scratch / "marker.txt"
        marker.write_bytes(b"via Z drive\r\n")
        for path, text in [(win, b"Tests of debughost"), (self.prefix.windows_path(marker), b"via Z drive")]:
            with self.subTest(path=path):
                r = self.run_exe("C:\\windows\\system32\\cmd.exe", ["/c", "type", path], traces=False)
                self.assertEqual(r.returncode, 0, r)
                self.assertIn(text, r.stdout)

    def test_com_port_paths(self):
        with self.assertRaises(ValueError):
            self.prefix.com_port(harness.FIRST_FREE_COM - 1)
        link = self.link_com_port(5, "/dev/null")
        self.assertEqual(link, self.prefix.path / "dosdevices" / "com5")
        self.assertEqual(os.readlink(link), "/dev/null")


def wine_processes_of(prefix_path, settle=0):
    """Our live processes that run in the given prefix, as "pid state cmdline".

    Processes that the server has just killed may take a moment to go, so
    this waits up to `settle` seconds for the list to become empty."""
    deadline = time.monotonic() + settle
    while True:
        found = harness.processes_in_prefix(prefix_path)
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)


class PrefixLifecycleTest(unittest.TestCase):
    """Runs small test classes of its own and inspects what they leave."""

    def run_classes(self, *classes):
        loader = unittest.TestLoader()
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)
        result = unittest.TestResult()
        suite.run(result)
        return result

    def test_classes_get_separate_prefixes_removed_even_after_failures(self):
        seen = {}

        class First(WineTestCase):
            def test_a_leaves_things_behind(self):
                seen["first"] = self.prefix.path
                seen["first_c"] = self.prefix.unix_path(self.c_dir)
                (seen["first_c"] / "leftover").write_text("x")
                seen["com"] = self.link_com_port(6, "/dev/null")
                seen["pids"] = wine_processes_of(self.prefix.path)
                r = self.run_exe(sample(), ["--exit=3"])
                self.assertEqual(r.returncode, 3)

            def test_b_sees_none_of_them(self):
                self.assertFalse(seen["first_c"].exists())
                self.assertFalse(seen["com"].is_symlink())
                self.fail("deliberate failure")

        class Second(WineTestCase):
            def test_own_prefix(self):
                seen["second"] = self.prefix.path
                self.assertNotEqual(self.prefix.path, seen["first"])
                self.assertFalse((self.prefix.drive_c / "tests").joinpath(
                    seen["first_c"].name).exists())

        result = self.run_classes(First, Second)
        self.assertEqual(result.errors, [])
        self.assertEqual(len(result.failures), 1)
        self.assertIn("deliberate failure", result.failures[0][1])
        self.assertTrue(seen["pids"], "the server was not up during the test")
        self.assertNotEqual(seen["first"], seen["second"])
        for path in (seen["first"], seen["second"]):
            self.assertFalse(path.parent.exists(), f"{path} was not removed")
            self.assertEqual(wine_processes_of(path, settle=5), [], f"Wine still runs in {path}")

    def test_a_client_still_starting_at_close_is_ended_too(self):
        # It may start a server of its own, with Wine's services, or wait
        # for good for the one it was starting.
        prefix = WinePrefix("late-client")
        late = subprocess.Popen(["wine", str(sample()), "--sleep=30000"], env=prefix.env, start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(late.wait, 30)
        prefix.close()
        self.assertFalse(prefix.root.exists())
        self.assertEqual(harness.processes_in_prefix(prefix.path), [])

    def test_failed_setup_still_cleans_up(self):
        roots = []
        original = WinePrefix._start

        def failing_start(prefix):
            roots.append(prefix.root)
            original(prefix)
            raise RuntimeError("set-up failed")

        WinePrefix._start = failing_start
        try:
            with self.assertRaises(RuntimeError):
                WinePrefix()
        finally:
            WinePrefix._start = original
        self.assertFalse(roots[0].exists())
        self.assertEqual(wine_processes_of(roots[0] / "prefix", settle=5), [])


if __name__ == "__main__":
    unittest.main()
