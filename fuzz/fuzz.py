#!/usr/bin/env python3
"""Runs the fuzz targets built in a fuzz tree.

  fuzz.py run --seconds N [--jobs J] TARGETS_FILE
      every target for N seconds, growing a working corpus kept in the tree;
      prints per target executions, coverage and findings, this run and in
      all runs so far.
  fuzz.py check --seconds N NAME PROGRAM
      replays the target's seed corpus and regression inputs, then fuzzes it
      for N seconds on a scratch corpus; fails on any finding.

Seeds live in fuzz/corpus/<name>/, inputs that once failed in
fuzz/regressions/<name>/; findings of a run land in <work>/findings/<name>/.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# A run that takes this long in real time is stuck: the stream targets find
# hangs by simulated time long before.
OPTIONS = ["-timeout=30", "-rss_limit_mb=2048", "-print_final_stats=1"]
ENV = dict(os.environ,
           ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1",
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")


def seed_dirs(source, name):
    dirs = []
    for kind in ("corpus", "regressions"):
        path = os.path.join(source, kind, name)
        if os.path.isdir(path) and os.listdir(path):
            dirs.append(path)
    return dirs


def figures(log):
    """Executions, coverage (edges) and features from libFuzzer's output."""
    runs = re.findall(r"stat::number_of_executed_units: (\d+)", log)
    cov = re.findall(r"cov: (\d+) ft: (\d+)", log)
    return (int(runs[-1]) if runs else 0,
            int(cov[-1][0]) if cov else 0,
            int(cov[-1][1]) if cov else 0)


def finding_lines(log):
    keep = ("ERROR:", "SUMMARY:", "finding:", "hang:", "runtime error:")
    return [line for line in log.splitlines() if any(k in line for k in keep)][:6]


def fuzz_once(program, corpus, seeds, seconds, artifacts):
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    before = set(os.listdir(artifacts))
    cmd = [program, f"-max_total_time={seconds}", f"-artifact_prefix={artifacts}/", *OPTIONS, corpus, *seeds]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          env=ENV, timeout=seconds + 120)
    found = sorted(set(os.listdir(artifacts)) - before)
    return proc.returncode, proc.stdout, found


def cmd_run(args):
    targets = []
    with open(args.targets) as f:
        for line in f:
            if line.strip():
                name, program = line.split(None, 1)
                targets.append((name, program.strip()))
    if args.only:
        targets = [t for t in targets if t[0] in args.only]
    work = args.work
    os.makedirs(work, exist_ok=True)
    totals_path = os.path.join(work, "totals.json")

    def one(target):
        name, program = target
        code, log, found = fuzz_once(program, os.path.join(work, "corpus", name), seed_dirs(args.source, name),
                                     args.seconds, os.path.join(work, "findings", name))
        with open(os.path.join(work, f"{name}.log"), "w") as f:
            f.write(log)
        return name, code, log, found

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, code, log, found in pool.map(one, targets):
            runs, cov, ft = figures(log)
            results.append((name, runs, cov, ft, found, log))
    # Read only now: another run over other targets may have ended meanwhile.
    totals = json.load(open(totals_path)) if os.path.exists(totals_path) else {}
    for name, runs, cov, ft, found, log in results:
        t = totals.setdefault(name, {"seconds": 0, "runs": 0, "findings": 0})
        t["seconds"] += args.seconds
        t["runs"] += runs
        t["findings"] += len(found)
        t["cov"] = max(cov, t.get("cov", 0))
    with open(totals_path, "w") as f:
        json.dump(totals, f, indent=1)

    print(f"{'target':<18}{'runs':>12}{'cov':>7}{'ft':>7}{'findings':>10}   in all: seconds, runs, findings")
    for name, runs, cov, ft, found, log in results:
        t = totals[name]
        print(f"{name:<18}{runs:>12}{cov:>7}{ft:>7}{len(found):>10}   {t['seconds']}, {t['runs']}, {t['findings']}")
    failed = False
    for name, runs, cov, ft, found, log in results:
        for path in found:
            failed = True
            print(f"\n{name}: {os.path.join(work, 'findings', name, path)}")
            for line in finding_lines(log):
                print("   ", line)
    if failed:
        print("\nA finding, once mended, goes into fuzz/regressions/<target>/ so that ./run test replays it.")
    return 1 if failed else 0


def cmd_check(args):
    name, program = args.name, args.program
    seeds = seed_dirs(args.source, name)
    if not seeds:
        print(f"{name}: no seed corpus in {args.source}/corpus/{name}")
        return 1
    # Every seed and regression input once; any finding fails.
    proc = subprocess.run([program, "-runs=0", *OPTIONS, *seeds], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", env=ENV, timeout=300)
    replayed = sum(len(os.listdir(d)) for d in seeds)
    if proc.returncode != 0:
        print(proc.stdout[-6000:])
        print(f"{name}: replaying {replayed} inputs failed")
        return 1
    os.makedirs(args.work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=f"{name}-", dir=args.work)
    try:
        code, log, found = fuzz_once(program, os.path.join(scratch, "corpus"), seeds, args.seconds,
                                     os.path.join(scratch, "findings"))
        runs, cov, ft = figures(log)
        print(f"{name}: replayed {replayed} inputs; {args.seconds} s of fuzzing: {runs} runs, cov {cov}, ft {ft}, "
              f"{len(found)} findings")
        if code != 0 or found:
            print(log[-6000:])
            kept = os.path.join(args.work, "findings", name)
            os.makedirs(kept, exist_ok=True)
            for path in found:
                shutil.copy(os.path.join(scratch, "findings", path), kept)
            print(f"{name}: finding kept in {kept}")
            return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    here = os.path.dirname(os.path.abspath(__file__))
    run = sub.add_parser("run")
    run.add_argument("--seconds", type=int, default=20)
    run.add_argument("--jobs", type=int, default=1)
    run.add_argument("--source", default=here)
    run.add_argument("--work", required=True)
    run.add_argument("--only", nargs="*")
    run.add_argument("targets")
    check = sub.add_parser("check")
    check.add_argument("--seconds", type=int, default=3)
    check.add_argument("--source", default=here)
    check.add_argument("--work", required=True)
    check.add_argument("name")
    check.add_argument("program")
    args = parser.parse_args()
    return cmd_run(args) if args.command == "run" else cmd_check(args)


if __name__ == "__main__":
    sys.exit(main())
