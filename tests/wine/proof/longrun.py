#!/usr/bin/env python3
"""Long-run resources through the DLL under Wine: cycles of scan, open, one
transfer and close on each link kind, and scans alone, each in a host
process of its own; prints the host's heap, private bytes and handles at the
start and the end, per cycle, and the probe library's reference count.

    longrun.py [--cycles N] [--serial-cycles M] [--kinds serial,usb,probe,scan]

N defaults to 20000; a serial open waits 300 ms by design (three start-up
bytes with 100 ms before each), so M (default N) bounds the serial run.
"""
import argparse
import concurrent.futures
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proof_prefix import ProofPrefix  # noqa: E402

KINDS = {"serial": ("COM5", 5), "usb": ("\\USBserial\\COM6", 6), "probe": ("\\jlink\\ARM0", None), "scan": ("", None)}


def parse(stdout):
    figures = {}
    for line in stdout.decode("latin-1").splitlines():
        key, _, rest = line.strip().partition(" ")
        if key == "RESOURCES":
            fields = dict(item.split("=") for item in rest.split()[1:])
            figures[rest.split()[0]] = {k: int(v) for k, v in fields.items()}
        elif key in ("PER_CYCLE",):
            figures[key] = dict(item.split("=") for item in rest.split())
        elif key in ("CYCLES", "FAILURES", "PROBE_LIBRARY_REFERENCES", "SECONDS", "LISTED"):
            figures[key] = rest
        elif key in ("PROBLEM", "FAIL"):
            figures.setdefault("PROBLEMS", []).append(line)
    return figures


def run_longrun(kinds, cycles, serial_cycles, out=print):
    with ProofPrefix("longrun") as proof:
        for kind in ("serial", "usb"):
            if kind in kinds:
                proof.start_board(kind, KINDS[kind][1])

        def one(kind):
            n = serial_cycles if kind == "serial" else cycles
            args = ["longrun", "--kind", kind, "--cycles", n]
            if KINDS[kind][0]:
                args += ["--name", KINDS[kind][0]]
            return kind, proof.run_host(args, timeout=4 * 3600)

        with concurrent.futures.ThreadPoolExecutor(len(kinds)) as pool:
            results = dict(pool.map(one, kinds))

    ok = True
    out(f"{'cycles of':<10}{'cycles':>8}{'fails':>6}{'heap start':>12}{'heap end':>11}{'heap/cycle':>11}"
        f"{'private/cycle':>14}{'handles':>12}{'handles/cycle':>14}{'probe lib refs':>15}{'s':>7}")
    for kind, result in results.items():
        f = parse(result.stdout)
        if result.returncode != 0 or "end" not in f:
            ok = False
            out(f"{kind}: the host failed (exit {result.returncode}): {result.stdout.decode('latin-1')[-2000:]}")
            continue
        start, end, per = f["start"], f["end"], f["PER_CYCLE"]
        out(f"{kind:<10}{f['CYCLES']:>8}{f['FAILURES']:>6}{start['heap']:>12}{end['heap']:>11}{per['heap']:>11}"
            f"{per['private']:>14}{str(start['handles']) + '->' + str(end['handles']):>12}{per['handles']:>14}"
            f"{f['PROBE_LIBRARY_REFERENCES']:>15}{f['SECONDS']:>7}")
        if int(f["FAILURES"]) != 0:
            ok = False
        for line in f.get("PROBLEMS", [])[:5]:
            out(f"{kind}: {line}")
    return ok, results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=20000)
    parser.add_argument("--serial-cycles", type=int)
    parser.add_argument("--kinds", default="serial,usb,probe,scan")
    args = parser.parse_args()
    ok, _ = run_longrun(args.kinds.split(","), args.cycles, args.serial_cycles or args.cycles)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
