#!/usr/bin/env python3
"""Makes a point release of the realistic bundle (bench/extract/make_bundle.py):
copies OLD to NEW, then rebuilds five libraries (a tenth of their bytes new), edits ten documents and changes
the 123 MB program in 3 % of its bytes (runs of 64 to 4096 new bytes at random
places) with 4 KB inserted. Prints the changed paths, one a line.

Usage: make_point_release.py OLD NEW
"""
import os
import random
import shutil
import sys


def rewrite(path, share, insert, rng):
    """Replaces `share` of the file's bytes in runs of new bytes and inserts `insert` bytes."""
    data = bytearray(open(path, "rb").read())
    left = int(len(data) * share)
    while left > 0:
        run = min(left, rng.randint(64, 4096))
        at = rng.randrange(0, max(1, len(data) - run))
        data[at:at + run] = rng.randbytes(run)
        left -= run
    if insert:
        at = rng.randrange(0, len(data))
        data[at:at] = rng.randbytes(insert)
    with open(path, "wb") as f:
        f.write(data)


def main():
    old, new = sys.argv[1], sys.argv[2]
    rng = random.Random(29)
    shutil.copytree(old, new)
    changed = []
    files = []
    for folder, dirs, names in os.walk(new):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            files.append((os.path.relpath(path, new), os.path.getsize(path)))
    # Five libraries of 0.1 to 8 MB, rebuilt: a tenth of their bytes new, 1 KB more.
    libraries = [rel for rel, size in files
                 if rel.startswith("app/lib/") and 100_000 <= size <= 8_000_000 and not rel.endswith(".gz")]
    for rel in rng.sample(libraries, 5):
        rewrite(os.path.join(new, rel), 0.10, 1024, rng)
        changed.append(rel)
    # Ten documents, a paragraph added to each.
    documents = [rel for rel, size in files if "/doc/" in rel and 2_000 <= size <= 200_000 and
                 not rel.endswith(".gz")]
    for rel in rng.sample(documents, 10):
        path = os.path.join(new, rel)
        data = open(path, "rb").read()
        at = len(data) // 2
        with open(path, "wb") as f:
            f.write(data[:at] + b"\nThis paragraph is new in the point release.\n" + data[at:])
        changed.append(rel)
    program = os.path.join("bin", "kestro-windows-x64-gui.dll")
    rewrite(os.path.join(new, program), 0.03, 4096, rng)
    changed.append(program)
    print("\n".join(changed))


if __name__ == "__main__":
    main()
