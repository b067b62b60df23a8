#!/usr/bin/env python3
"""Writes 30,000 tiny files (60 to 1,500 bytes of text) in 300 folders: an archive of
them measures what each entry costs beyond its bytes.

Usage: make_tiny.py <directory> [file count]
"""

import os
import random
import sys


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30000
    rng = random.Random(7)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
    for i in range(count):
        folder = os.path.join(out, "plugins", f"p{i % 300:03d}")
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(60, 1500)
        text = []
        n = 0
        while n < size:
            w = rng.choice(words)
            text.append(w)
            n += len(w) + 1
        with open(os.path.join(folder, f"item{i:05d}.properties"), "w") as f:
            f.write(" ".join(text)[:size])


if __name__ == "__main__":
    main()
