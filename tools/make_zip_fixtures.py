#!/usr/bin/env python3
"""Builds the small ZIP archives under tests/data/zip/ that the extraction tests read.

Run from anywhere: python3 tools/make_zip_fixtures.py. Needs 7z and zstd (scripts/setup
installs both). Output is deterministic, so re-running it changes no committed file.
Python's zipfile writes stored, Deflate, bzip2 and LZMA entries, 7z writes Deflate64 and
XZ, and the writer below writes Zstandard entries and every hostile case.
"""

import os
import random
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "tests" / "data" / "zip"
CONTENT = OUT / "content"
FIXED_TIME = (2024, 5, 17, 12, 30, 0)
FIXED_EPOCH = 1715949000


def make_content():
    rng = random.Random(4)
    words = "kestro ordune image analysis launcher window build release archive entry pixel stack".split()
    text = "\n".join(" ".join(rng.choice(words) for _ in range(rng.randint(4, 12))) for _ in range(300)) + "\n"
    data = b"".join(struct.pack("<IH", i * 7919 % 65521, i) for i in range(700))
    data += rng.randbytes(1024) + b"\x00" * 1500 + b"KESTRO" * 200
    # Two copies of 33 KiB of random bytes: the only way to shrink them is a match
    # more than 32 KiB back, which plain Deflate cannot express. Then a long run.
    block = rng.randbytes(33 * 1024)
    long = block + block + b"z" * 70000
    return {"text.txt": text.encode(), "dir/sub/data.bin": data, "empty.txt": b"", "long.bin": long}


# ---- a minimal ZIP writer for entries the usual tools will not produce ----

UNIX = 3 << 8


def local_header(name, method, flags, crc, csize, usize, extra=b"", version=20):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0x6000, 0x58B1, crc, csize, usize,
                       len(name), len(extra)) + name + extra


def central_header(name, method, flags, crc, csize, usize, offset, extra=b"", made_by=UNIX | 20, attrs=0,
                   version=20):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, version, flags, method, 0x6000, 0x58B1, crc,
                       csize, usize, len(name), len(extra), 0, 0, 0, attrs, offset) + name + extra


def end_record(count, cd_size, cd_offset, disk=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, count, count, cd_size, cd_offset, 0)


class Entry:
    def __init__(self, name, data=b"", method=0, compressed=None, flags=0, crc=None, local_name=None,
                 mode=0o644, version=20):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data = data
        self.method = method
        self.compressed = data if compressed is None else compressed
        self.flags = flags
        self.crc = zlib.crc32(data) if crc is None else crc
        self.local_name = self.name if local_name is None else local_name
        is_dir = self.name.endswith(b"/")
        self.attrs = ((0o040755 if is_dir else 0o100000 | mode) << 16) | (0x10 if is_dir else 0)
        self.version = version


def write_zip(path, entries, zip64=False, disk=0, recorded_size=None):
    body = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(body)
        usize = len(e.data) if recorded_size is None else recorded_size
        csize = len(e.compressed) if recorded_size is None else recorded_size
        if zip64:
            local_extra = struct.pack("<HHQQ", 1, 16, usize, csize)
            body += local_header(e.local_name, e.method, e.flags, e.crc, 0xFFFFFFFF, 0xFFFFFFFF, local_extra, 45)
            central_extra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
            central += central_header(e.name, e.method, e.flags, e.crc, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                      central_extra, UNIX | 45, e.attrs, 45)
        else:
            body += local_header(e.local_name, e.method, e.flags, e.crc, csize, usize, version=e.version)
            central += central_header(e.name, e.method, e.flags, e.crc, csize, usize, offset, attrs=e.attrs,
                                      version=e.version)
        body += e.compressed
    cd_offset = len(body)
    out = body + central
    if zip64:
        record_pos = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, UNIX | 45, 45, 0, 0, len(entries), len(entries),
                           len(central), cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, record_pos, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += end_record(len(entries), len(central), cd_offset, disk)
    path.write_bytes(bytes(out))


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zstd(data):
    return subprocess.run(["zstd", "-q", "-19", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


# ---- the per-method archives ----

METHOD_FILES = ["text.txt", "dir/", "dir/sub/data.bin", "empty.txt"]


def python_zip(path, content, method):
    with zipfile.ZipFile(path, "w") as z:
        for name in METHOD_FILES:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.create_system = 3
            if name.endswith("/"):
                info.external_attr = (0o040755 << 16) | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                info.compress_type = method
                z.writestr(info, content[name])


def seven_zip(path, content, method, names):
    with tempfile.TemporaryDirectory() as tmp:
        stage = Path(tmp)
        for name in names:
            target = stage / name
            if name.endswith("/"):
                target.mkdir(parents=True, exist_ok=True)
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(content[name])
        for p in sorted(stage.rglob("*"), reverse=True):
            os.utime(p, (FIXED_EPOCH, FIXED_EPOCH))
        if path.exists():
            path.unlink()
        top = sorted({n.split("/")[0] for n in names})
        subprocess.run(["7z", "a", "-tzip", f"-mm={method}", "-mx=9", "-mtc=off", "-mcu=on", str(path)] + top,
                       cwd=stage, stdout=subprocess.DEVNULL, check=True)


def zstd_zip(path, content):
    entries = []
    for name in METHOD_FILES:
        if name.endswith("/"):
            entries.append(Entry(name))
        else:
            entries.append(Entry(name, content[name], 93, zstd(content[name]), version=63))
    write_zip(path, entries)


def method_archives(content):
    python_zip(OUT / "stored.zip", content, zipfile.ZIP_STORED)
    python_zip(OUT / "deflate.zip", content, zipfile.ZIP_DEFLATED)
    python_zip(OUT / "bzip2.zip", content, zipfile.ZIP_BZIP2)
    python_zip(OUT / "lzma.zip", content, zipfile.ZIP_LZMA)
    seven_zip(OUT / "deflate64.zip", content, "Deflate64", METHOD_FILES + ["long.bin"])
    seven_zip(OUT / "xz.zip", content, "XZ", METHOD_FILES)
    zstd_zip(OUT / "zstd.zip", content)
    with zipfile.ZipFile(OUT / "deflate64.zip") as z:
        info = z.getinfo("long.bin")
        assert info.compress_type == 9
        # Proof that matches reach beyond 32 KiB: the second random copy vanished.
        assert info.compress_size < 40000, info.compress_size


# ---- hostile and unusual archives ----

def hostile_archives(content):
    text = content["text.txt"]
    write_zip(OUT / "bad-crc.zip", [Entry("good.txt", b"fine\n"),
                                    Entry("bad-crc.txt", text, 8, deflate_raw(text), crc=zlib.crc32(text) ^ 1)])

    whole = (OUT / "deflate.zip").read_bytes()
    (OUT / "truncated.zip").write_bytes(whole[: len(whole) // 2])

    # The directory is intact, but the entry claims more data than the file holds.
    write_zip(OUT / "short-data.zip", [Entry("short.txt", b"only a few bytes\n")], recorded_size=1_000_000)

    entries = [Entry("e0.txt", b"entry zero\n"), Entry("e1.txt", text, 8, deflate_raw(text)),
               Entry("e2/e2.txt", b"entry two\n"),
               Entry("e3-secret.txt", b"secret\n", 0, bytes(12) + b"secret\n", flags=1),
               Entry("e4.txt", b"never reached\n")]
    write_zip(OUT / "encrypted.zip", entries)

    write_zip(OUT / "zip64.zip", [Entry("big-one.txt", text, 8, deflate_raw(text)),
                                  Entry("big-two.bin", content["dir/sub/data.bin"])], zip64=True)

    write_zip(OUT / "local-mismatch.zip", [Entry("listed.txt", b"content\n", local_name=b"hidden.txt")])

    write_zip(OUT / "multi-disk.zip", [Entry("part.txt", b"part\n")], disk=1)

    paths = [
        "../evil.txt",
        "/kestro-zip-absolute-test.txt",
        "C:\\x.txt",
        "C:x",
        "\\\\server\\share\\x",
        b"nul\x00name.txt",
        "a/../../b.txt",
        "a/../b.txt",
        "dir\\sub\\f.txt",
        "./dot.txt",
        "empty-dir/",
        "deep/er/file.txt",
        "after.txt",
    ]
    entries = [Entry(n, (n if isinstance(n, bytes) else n.encode()) + b"\n") for n in paths]
    entries.append(Entry("bin/run.sh", b"#!/bin/sh\necho run\n", mode=0o755))
    entries.append(Entry("lib/data.txt", b"data\n", mode=0o644))
    write_zip(OUT / "paths.zip", entries)


def main():
    for tool in ("7z", "zstd"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: run scripts/setup")
    content = make_content()
    CONTENT.mkdir(parents=True, exist_ok=True)
    for name, data in content.items():
        target = CONTENT / name.replace("/", "_")
        target.write_bytes(data)
    method_archives(content)
    hostile_archives(content)


if __name__ == "__main__":
    main()
