"""What the Wine suites share about driving the DLL as a host does: the
test client's data patterns, Wine's own programs, and the two standard
fixture ports (a plain serial port on COM5, the boot device's USB port on
COM6); korvo.exe with its DLL and the substitute probe library."""

import os
from pathlib import Path

import harness
from boardsim import BoardSim

SYSTEM32 = "C:\\windows\\system32\\"
KORVO_HOME = "C:\\korvo\\"
REGSVR32 = SYSTEM32 + "regsvr32.exe"

SERIAL_PORT = "ACPI\\PNP0501\\1"
BOOT_PORT = "USB\\VID_C0DE&PID_6124\\0001"

STANDARD_PORTS = (
    ["add", SERIAL_PORT, "--friendly", "Communications Port (COM5)",
     "--desc", "Communications Port", "--port-name", "COM5"],
    ["add", BOOT_PORT, "--friendly", "QN37 Boot (COM6)", "--desc", "QN37 Boot",
     "--location", "USB port 1", "--port-name", "COM6", "--no-interface"],
)


def pattern(size, seed):
    """The bytes of the client's pattern:<size>:<seed> data (Pattern in
    tests/support/data_pattern.h)."""
    state, out = seed & 0xFFFFFFFF, bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


def substitute_library():
    """The substitute JLinkARM.dll: the one ctest names for the test, else the
    Windows build's."""
    given = os.environ.get("KORVO_TARGET_PROBESIM_JLINKARM")
    return Path(given) if given else harness.windows_output("JLinkARM.dll")


def install_korvo(prefix, probe_library=True):
    """korvo.exe and KORVO_DLL.DLL, and unless told otherwise the substitute
    JLinkARM.dll, in KORVO_HOME of the prefix."""
    files = [harness.windows_output("korvo"), harness.windows_output("KORVO_DLL.DLL")]
    if probe_library:
        files.append(substitute_library())
    for src in files:
        prefix.install(src, KORVO_HOME + Path(src).name)


def add_standard_ports(run, fixture):
    """Replaces the prefix's fixture devices by COM5 and COM6; `run` runs a
    program in the prefix without traces and returns its result."""
    for args in (["remove-all"],) + STANDARD_PORTS:
        result = run(fixture, args)
        if result.returncode != 0:
            raise AssertionError(f"devfixture {' '.join(args)} failed: {result}")


def add_prefix_ports(prefix):
    """The standard ports in a WinePrefix, through the device fixture built
    for Windows."""
    add_standard_ports(lambda exe, args: prefix.run(exe, args, traces=False), harness.windows_output("devfixture"))


def prepare_host(prefix, folder):
    """The standard ports, and the DLL with the test client in `folder` of
    the prefix; returns the DLL's and the client's paths."""
    add_prefix_ports(prefix)
    dll = prefix.install(harness.windows_output("KORVO_DLL.DLL"), folder)
    client = prefix.install(harness.windows_output("korvo_client"), folder)
    return dll, client


def start_board(test, mode, port, log_name, faults=()):
    """An unpaced simulated board on COM<port> of a WineTestCase's prefix,
    logging to <log_name>.log in its scratch folder; stopped when the test
    ends."""
    sim = BoardSim(harness.native_output("korvo-board-sim"), mode=mode, link=str(test.prefix.com_port(port)),
                   log=str(test.scratch / f"{log_name}.log"), baud=0, faults=faults)
    sim.start()
    test.addCleanup(sim.stop)
    return sim
