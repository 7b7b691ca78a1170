"""The in-process object's COM face (identity, counts, IDispatch) under Wine."""

import unittest

import harness
from harness import WineTestCase


class InProcessTest(WineTestCase):
    prefix_tag = "inprocess"

    def test_identity_counts_and_dispatch(self):
        checks = self.install(harness.windows_output("inprocess_checks"))
        r = self.run_exe(checks, [], traces=False)
        out = r.stdout.decode("latin-1").replace("\r\n", "\n")
        self.assertEqual([line for line in out.splitlines() if line.startswith("FAIL")], [], out)
        self.assertIn("END 0\n", out)
        self.assertEqual(r.returncode, 0, out)


if __name__ == "__main__":
    unittest.main()
