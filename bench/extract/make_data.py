#!/usr/bin/env python3
"""Writes the benchmark tree: 3000 files of mixed content (random, text, records, low-entropy
binary) under 30 folders, about 540 MB that Deflate packs into about 310 MB.

Usage: make_data.py <directory> [file count]
"""

import os
import random
import sys

KIB = 1024


def corpus(rng, size, line):
    parts = []
    total = 0
    while total < size:
        s = line(rng)
        parts.append(s)
        total += len(s)
    return "".join(parts).encode()


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rng = random.Random(2024)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4000)]
    text = corpus(rng, 24 * KIB * KIB, lambda r: " ".join(r.choices(words, k=r.randint(5, 14))) + ".\n")
    records = corpus(rng, 24 * KIB * KIB, lambda r: "%d,%s,%.6f,%d,%s\n" % (
        r.randrange(10**9), r.choice(words), r.random() * 1000, r.randrange(100), r.choice(("ok", "warn", "fail"))))
    low = bytes(b & 0x1F for b in rng.randbytes(8 * KIB * KIB))

    def piece(source, size):
        start = rng.randrange(0, len(source) - size)
        return source[start:start + size]

    for i in range(count):
        folder = os.path.join(out, "app", f"module{i % 30:02d}")
        os.makedirs(folder, exist_ok=True)
        kind = i % 4
        if kind == 0:
            data, ext = rng.randbytes(rng.randint(40, 140) * KIB), "bin"
        elif kind == 1:
            data, ext = piece(text, rng.randint(100, 400) * KIB), "txt"
        elif kind == 2:
            data, ext = piece(records, rng.randint(100, 400) * KIB), "csv"
        else:
            data, ext = piece(low, rng.randint(40, 160) * KIB), "dat"
        with open(os.path.join(folder, f"file{i:04d}.{ext}"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
