"""A short fault soak on every link kind: what ./run soak does at length."""
import unittest

import soak


class ShortSoakTest(unittest.TestCase):
    def test_no_invariant_breaks_under_injected_faults(self):
        lines = []
        ok, total = soak.run_soak(count=90, seconds=300, seed=7, out=lines.append)
        report = "\n".join(lines)
        self.assertEqual(total["TRANSFERS"], 90, report)
        self.assertEqual(total["SILENT_CORRUPTIONS"], 0, report)
        self.assertTrue(ok, report)


if __name__ == "__main__":
    unittest.main()
