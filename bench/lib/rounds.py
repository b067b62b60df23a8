#!/usr/bin/env python3
"""Times several commands in interleaved rounds, so that a busy machine slows them all
alike: round r runs every command once, in the order rotated by r, each after the
(untimed) prepare command. Prints each command's median and spread (lowest to highest)
and writes them as JSON.

Usage: rounds.py --rounds N --prepare CMD --json OUT [--title TEXT] NAME=COMMAND...
Commands run through the shell; a command that fails stops the benchmark.
"""
import argparse
import json
import statistics
import subprocess
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--prepare", default="true")
    ap.add_argument("--json", required=True)
    ap.add_argument("--title", default="")
    ap.add_argument("commands", nargs="+")
    args = ap.parse_args()
    commands = [c.split("=", 1) for c in args.commands]
    times = {name: [] for name, _ in commands}
    for r in range(args.rounds):
        k = r % len(commands)
        for name, command in commands[k:] + commands[:k]:
            subprocess.run(args.prepare, shell=True, check=True)
            t0 = time.perf_counter()
            done = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - t0
            if done.returncode != 0:
                sys.exit(f"{name} failed (status {done.returncode}): {done.stderr.decode(errors='replace')[-2000:]}")
            times[name].append(elapsed)
    result = {name: {"median": statistics.median(t), "low": min(t), "high": max(t), "runs": t}
              for name, t in times.items()}
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    if args.title:
        print(f"{args.title} ({args.rounds} interleaved rounds, median and spread):")
    width = max(len(n) for n in times)
    for name, r in result.items():
        print(f"  {name:<{width}}  {r['median']:7.3f} s   ({r['low']:.3f} to {r['high']:.3f})")


if __name__ == "__main__":
    main()
