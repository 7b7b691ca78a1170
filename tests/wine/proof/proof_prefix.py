"""The set-up that the soak and the long runs share: a Wine prefix of their
own with the standard ports, the DLL registered, proof_host.exe and the
substitute probe library beside it, a probe scenario, and boards started on
its COM ports; all of it ended by close()."""
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support")]
import harness  # noqa: E402
from boardsim import BoardSim  # noqa: E402
from korvo_host import REGSVR32, add_prefix_ports  # noqa: E402

# The probe that every run's scenario attaches.
PROBE_SCENARIO = "[probe 4711]\nfamily = 3\n"


class ProofPrefix:
    def __init__(self, name):
        self.prefix = harness.WinePrefix(name)
        self.boards = []
        try:
            add_prefix_ports(self.prefix)
            folder = f"C:\\{name}\\"
            dll = self.prefix.install(harness.windows_output("KORVO_DLL.DLL"), folder)
            self.host = self.prefix.install(harness.windows_output("proof_host"), folder)
            self.prefix.install(harness.windows_output("JLinkARM.dll"), folder)
            # Once, before any host starts.
            self.prefix.run(REGSVR32, ["/s", dll], traces=False)
            self.scratch = self.prefix.scratch_dir()
            self.scenario = self.scratch / "scenario.txt"
            self.scenario.write_text(PROBE_SCENARIO)
        except BaseException:
            self.prefix.close()
            raise

    def start_board(self, kind, port, log=False, faults=()):
        """An unpaced board simulator of `kind` behind COM`port`."""
        board = BoardSim(harness.native_output("korvo-board-sim"), mode=kind, link=str(self.prefix.com_port(port)),
                         log=log, baud=0, faults=faults)
        board.start()
        self.boards.append(board)
        return board

    def run_host(self, args, timeout):
        """proof_host.exe with `args`, the scenario named in its environment."""
        return self.prefix.run(self.host, args, traces=False, timeout=timeout,
                               env={"KORVO_PROBE_SCENARIO": str(self.scenario)})

    def close(self):
        for board in self.boards:
            board.stop()
        self.prefix.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
