#!/usr/bin/env python3
"""Sorts the inputs a fuzz run found: re-runs each through its fuzzer, groups
them by the sanitizer's summary (or the broken property), keeps the smallest
input of each group under <dest>, and writes its stack next to the log.

Usage: triage.py <fuzzer binary> <findings dir> <dest dir> <report file> [runner...]
Prints one line per distinct finding.
"""
import os
import re
import shutil
import subprocess
import sys


def signature(kind, output):
    if kind == "timeout":
        return "timeout"
    for line in output.splitlines():
        if line.startswith("property broken"):
            # the same broken property names different paths and sizes per input
            return re.sub(r"/\S+|\d+", "N", line)
        if line.startswith("SUMMARY:"):
            # sizes and addresses differ between inputs of the same fault
            return re.sub(r"0x[0-9a-f]+|\d+", "N", line)
    return kind


def main():
    binary, findings, dest, report = sys.argv[1:5]
    runner = sys.argv[5:]
    groups = {}
    for name in sorted(os.listdir(findings)):
        path = os.path.join(findings, name)
        kind = name.split("-")[0]
        if not os.path.isfile(path) or kind not in ("crash", "leak", "timeout", "oom"):
            continue
        output = ""
        if kind != "timeout":
            run = subprocess.run(runner + [binary, "-handle_xfsz=0", "-runs=1", path], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=120)
            output = run.stdout.decode(errors="replace")
        sig = signature(kind, output)
        size = os.path.getsize(path)
        if sig not in groups or size < groups[sig][1]:
            groups[sig] = (path, size, output)
    os.makedirs(dest, exist_ok=True)
    with open(report, "a") as out:
        for sig, (path, size, output) in groups.items():
            target = os.path.join(dest, os.path.basename(path))
            shutil.copyfile(path, target)
            print(f"{target} ({size} bytes): {sig}")
            out.write(f"==== {target} ({size} bytes)\n{output}\n")


if __name__ == "__main__":
    main()
