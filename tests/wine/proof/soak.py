#!/usr/bin/env python3
"""The fault soak: random transfers through the DLL under Wine on all three
link kinds at once, the board simulators and the substitute probe library
injecting random faults; prints what was moved, what was injected and what
every invariant counted. Exit status 0 only when every invariant held.

    soak.py [--count N] [--seconds S] [--seed X] [--kinds serial,usb,probe]
            [--no-faults] [--keep DIR]

N transfers in all (default 2000), split over the links; S bounds the run's
time (default 1800). --keep copies the boards' wire logs and the hosts'
output into DIR, for looking into a finding. Needs the native and the Windows builds
(KORVO_NATIVE_BUILD, KORVO_WINDOWS_BUILD, or build/native and build/windows).
"""
import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proof_prefix import ProofPrefix  # noqa: E402

LANES = (("serial", "COM5", 5), ("usb", "\\USBserial\\COM6", 6), ("probe", "\\jlink\\ARM0", None))


def fault_specs(kind, transfers, rng):
    """Random board faults spread over the run. Serial: every kind; USB only
    those of replies to reads, since a raw USB block and a single-value
    write carry no acknowledgement that any host could check."""
    specs = []

    def spread(name, events, count, value=None, extra=""):
        for at in sorted(rng.sample(range(1, max(events, count + 1) + 1), count)):
            specs.append(f"{name}{'' if value is None else '=' + str(value())},at={at}{extra}")

    # About one transfer in eight meets a fault, whatever the count.
    n = max(1, transfers // 60)
    commands = transfers * 3
    if kind == "serial":
        blocks = transfers * 60
        for name in ("bad-crc-tx", "drop-byte", "repeat-block", "can-tx"):
            spread(name, blocks, n, (lambda: rng.randint(1, 133)) if name == "drop-byte" else None)
        for name in ("bad-crc-rx", "can-rx"):
            spread(name, blocks, n)
        spread("silent", commands, n)
        spread("hangup", transfers, n, lambda: rng.randint(0, 8), ",for=1500")
        spread("garbage", transfers // 3, n, lambda: rng.randint(1, 3))
        spread("drop-reply-byte", transfers // 3, n, lambda: rng.randint(1, 2))
    else:
        spread("drop-reply-byte", transfers, 3 * n, lambda: rng.randint(1, 2))
        spread("garbage", transfers, 3 * n, lambda: 1)
    return specs


def run_soak(count, seconds, seed, out=print, kinds=("serial", "usb", "probe"), faults=True, keep=None):
    rng = random.Random(seed)
    lanes = [lane for lane in LANES if lane[0] in kinds]
    shares = {"serial": 35, "usb": 35, "probe": 30}
    total_share = sum(shares[kind] for kind, _, _ in lanes)
    per_lane = {kind: count * shares[kind] // total_share for kind, _, _ in lanes}
    per_lane[lanes[-1][0]] += count - sum(per_lane.values())
    with ProofPrefix("soak") as proof:
        boards = []
        for kind, _, port in lanes:
            if port is not None:
                board = proof.start_board(kind, port, log=str(proof.scratch / f"{kind}.log"),
                                          faults=fault_specs(kind, per_lane[kind], rng) if faults else ())
                boards.append((kind, board))

        def lane(kind, name):
            args = ["soak", "--kind", kind, "--name", name, "--count", per_lane[kind],
                    "--seconds", seconds, "--seed", rng_seeds[kind]]
            if kind == "probe":
                args += ["--scenario", str(proof.scenario)]
            return kind, proof.run_host(args, timeout=seconds + 120)

        rng_seeds = {kind: rng.randrange(1, 2**31) for kind, _, _ in LANES}
        with concurrent.futures.ThreadPoolExecutor(len(lanes)) as pool:
            results = dict(pool.map(lambda lane_args: lane(*lane_args), [(k, n) for k, n, _ in lanes]))
        for _, board in boards:
            board.stop()
        if keep:
            os.makedirs(keep, exist_ok=True)
            for kind, board in boards:
                shutil.copy(board.log_path, os.path.join(keep, f"{kind}.log"))
            for kind, result in results.items():
                with open(os.path.join(keep, f"{kind}.out"), "wb") as f:
                    f.write(result.stdout)
        injected = collections.Counter()
        for kind, board in boards:
            for event in board.events():
                if event.startswith("fault "):
                    injected[f"{kind} {event.split()[1].rstrip(':')}"] += 1
        return summarize(results, injected, out)


def parse(stdout):
    figures, counts, failed, problems = {}, {}, {}, []
    for line in stdout.decode("latin-1").splitlines():
        key, _, rest = line.partition(" ")
        if key == "COUNT":
            name, _, value = rest.rpartition(" ")
            counts[name] = int(value)
        elif key == "FAILED":
            code, value = rest.split()
            failed[int(code)] = int(value)
        elif key in ("PROBLEM", "FAIL") or (key == "OVER_BOUND" and "bound" in rest):
            problems.append(line)
        else:
            figures[key] = rest
    return figures, counts, failed, problems


def summarize(results, injected, out):
    ok = True
    total = collections.Counter()
    out(f"{'link':<8}{'transfers':>10}{'MiB':>8}{'failures':>10}{'61444':>7}{'61445':>7}{'reopened':>9}"
        f"{'silent':>8}{'codes':>6}{'states':>7}{'over':>6}{'s':>7}  longest call against its bound")
    for kind, result in results.items():
        figures, counts, failed, problems = parse(result.stdout)
        transfers = int(figures.get("TRANSFERS", 0))
        row = {k: int(figures.get(k, 0)) for k in ("FAILURES", "SILENT_CORRUPTIONS", "WRONG_CODES",
                                                    "WRONG_STATES", "OVER_BOUND", "CLOSED_BY_FAILURE")}
        total.update(row)
        total["TRANSFERS"] += transfers
        out(f"{kind:<8}{transfers:>10}{int(figures.get('BYTES', 0)) / 2**20:>8.1f}{row['FAILURES']:>10}"
            f"{failed.get(61444, 0):>7}{failed.get(61445, 0):>7}{row['CLOSED_BY_FAILURE']:>9}"
            f"{row['SILENT_CORRUPTIONS']:>8}{row['WRONG_CODES']:>6}{row['WRONG_STATES']:>7}{row['OVER_BOUND']:>6}"
            f"{figures.get('SECONDS', '?'):>7}  {figures.get('WORST_CALL', '?')}")
        for name, value in counts.items():
            injected[f"{kind} {name.replace('fault ', '')}"] += value
        if result.returncode != 0 or "KIND" not in figures:
            ok = False
            out(f"{kind}: the host died or failed (exit {result.returncode}): "
                f"{result.stdout.decode('latin-1')[-2000:]} {result.stderr.decode('latin-1')[-2000:]}")
        for line in problems[:20]:
            out(f"{kind}: {line}")
    out("faults injected: " + ", ".join(f"{k} {v}" for k, v in sorted(injected.items())))
    out(f"transfers {total['TRANSFERS']}, failures reported {total['FAILURES']}, "
        f"silent corruptions {total['SILENT_CORRUPTIONS']}, wrong codes {total['WRONG_CODES']}, "
        f"wrong handle states {total['WRONG_STATES']}, calls over their bound {total['OVER_BOUND']}")
    if total["SILENT_CORRUPTIONS"] or total["WRONG_CODES"] or total["WRONG_STATES"] or total["OVER_BOUND"]:
        ok = False
    return ok, total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--seconds", type=int, default=1800)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--kinds", default="serial,usb,probe")
    parser.add_argument("--no-faults", action="store_true")
    parser.add_argument("--keep")
    args = parser.parse_args()
    ok, total = run_soak(args.count, args.seconds, args.seed, kinds=args.kinds.split(","),
                         faults=not args.no_faults, keep=args.keep)
    if total["TRANSFERS"] < args.count:
        print(f"only {total['TRANSFERS']} of {args.count} transfers ran within {args.seconds} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
