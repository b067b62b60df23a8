#!/usr/bin/env python3
"""Times several commands in interleaved rounds, so that a busy machine slows them all
alike: round r runs every command once, in the order rotated by r, each after the
(untimed) prepare command. Prints each command's median and spread (lowest to highest)
and writes them as JSON.

Usage: rounds.py --rounds N --prepare CMD --json OUT [--title TEXT] NAME=COMMAND...
Commands run through the shell; a command that fails stops the benchmark. Other
scripts import interleave() and report() to time things that are not one command.
"""
import argparse
import json
import statistics
import subprocess
import sys
import time


def interleave(rounds, runs, prepare=lambda: None):
    """runs: [(name, run)], run() returning seconds. Returns {name: [seconds...]}."""
    times = {name: [] for name, _ in runs}
    for r in range(rounds):
        k = r % len(runs)
        for name, run in runs[k:] + runs[:k]:
            prepare()
            times[name].append(run())
    return times


def report(times, json_path, title=""):
    result = {name: {"median": statistics.median(t), "low": min(t), "high": max(t), "runs": t}
              for name, t in times.items()}
    with open(json_path, "w") as f:
        json.dump(result, f, indent=1)
    if title:
        print(f"{title} ({len(next(iter(times.values())))} interleaved rounds, median and spread):")
    width = max(len(n) for n in times)
    for name, r in result.items():
        print(f"  {name:<{width}}  {r['median']:7.3f} s   ({r['low']:.3f} to {r['high']:.3f})")
    return result


def shell_run(name, command):
    def run():
        t0 = time.perf_counter()
        done = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - t0
        if done.returncode != 0:
            sys.exit(f"{name} failed (status {done.returncode}): {done.stderr.decode(errors='replace')[-2000:]}")
        return elapsed
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--prepare", default="true")
    ap.add_argument("--json", required=True)
    ap.add_argument("--title", default="")
    ap.add_argument("commands", nargs="+")
    args = ap.parse_args()
    runs = [(name, shell_run(name, command)) for name, command in (c.split("=", 1) for c in args.commands)]
    times = interleave(args.rounds, runs, lambda: subprocess.run(args.prepare, shell=True, check=True))
    report(times, args.json, args.title)


if __name__ == "__main__":
    main()
