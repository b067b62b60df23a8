#!/usr/bin/env python3
"""Writes a tree shaped like the application bundle, from files any Debian machine has:
about 7,000 files of the system's own documentation, scripts, headers, libraries and
programs (copied in a fixed order, each below 8 MB) and four large programs of 23, 41,
58 and 123 MB made by joining the system's shared libraries. About 450 MB in all.

Usage: make_bundle.py <directory> [file count]
"""

import os
import sys

MB = 1000 * 1000
ROOTS = ["/usr/share/doc", "/usr/share/zoneinfo", "/usr/lib/python3", "/usr/include", "/usr/share/perl",
         "/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/share"]
LARGE = [("kestro-core.bin", 23), ("imagej-native.bin", 41), ("jre-modules.bin", 58), ("kestro-windows-x64-gui.dll", 123)]
SMALL_BYTES = 205 * MB


def regular_files(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path) or not os.access(path, os.R_OK):
                continue
            yield path


def libraries():
    for root in ["/usr/lib/x86_64-linux-gnu", "/usr/bin"]:
        for path in regular_files(root):
            if os.path.getsize(path) > 64 * 1024:
                yield path


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 6960
    seen, files, total = set(), 0, 0
    for root in ROOTS:
        for path in regular_files(root):
            size = os.path.getsize(path)
            if path in seen or size > 8 * MB or size == 0:
                continue
            seen.add(path)
            target = os.path.join(out, "app", os.path.relpath(path, "/usr"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(path, "rb") as src, open(target, "wb") as dst:
                dst.write(src.read())
            files += 1
            total += size
            if files >= count or total >= SMALL_BYTES:
                break
        if files >= count or total >= SMALL_BYTES:
            break
    os.makedirs(os.path.join(out, "bin"), exist_ok=True)
    source = libraries()
    for name, size_mb in LARGE:
        left = size_mb * MB
        with open(os.path.join(out, "bin", name), "wb") as dst:
            while left > 0:
                try:
                    path = next(source)
                except StopIteration:
                    source = libraries()
                    continue
                with open(path, "rb") as src:
                    data = src.read(left)
                dst.write(data)
                left -= len(data)


if __name__ == "__main__":
    main()
