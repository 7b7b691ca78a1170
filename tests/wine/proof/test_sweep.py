"""The bad-input sweep through the vtable and IDispatch, on a link to the
substitute probe library: nothing crashes, hangs or writes outside what the
caller gave, and every code is the documented one."""
import unittest

import harness


class SweepTest(harness.WineTestCase):
    prefix_tag = "sweep"

    def test_sweep(self):
        dll = self.install(harness.windows_output("KORVO_DLL.DLL"))
        host = self.install(harness.windows_output("proof_host"))
        self.install(harness.windows_output("JLinkARM.dll"))
        scenario = self.scratch / "scenario.txt"
        scenario.write_text("[probe 4711]\nfamily = 3\n")
        result = self.run_exe(host, ["--register", dll, "sweep", "--name", "\\jlink\\ARM0"], traces=False,
                              timeout=500, env={"KORVO_PROBE_SCENARIO": str(scenario)})
        out = result.stdout.decode("latin-1")
        self.assertIn("CRASHED 0", out, out[-4000:])
        self.assertIn("PROBLEMS 0", out, out[-4000:])
        self.assertEqual(result.returncode, 0, out[-4000:])


if __name__ == "__main__":
    unittest.main()
