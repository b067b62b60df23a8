#!/usr/bin/env python3
"""Writes starting inputs for the fuzz targets into <out>/<target>/.

The committed inputs in tests/data/fuzz/ are used as well; these are the larger
or generated ones (archives in every supported method) that are not worth
committing. Usage: make_seeds.py <out>
"""
import io
import json
import os
import random
import struct
import sys


def write(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def settings_seeds(out):
    full = {
        "api_base_url": "https://releases.example.org",
        "installed_version": "6.0.0",
        "installed_path": "C:\\Users\\u\\AppData\\Roaming\\KestroLauncher\\instances\\snapshot",
        "last_checked": "2026-03-05T07:09:02Z",
        "pending_launcher_update": {"version": "2.2.1", "staged_path": "/tmp/x", "sha256": "ab" * 32},
        "auto_update": True,
        "skipped_versions": ["5.0", "5.1"],
        "launcher_update_retry_after": 1767225600,
    }
    write(out, "settings", "full-indented", json.dumps(full, indent=2).encode())
    write(out, "settings", "full-compact", json.dumps(full, separators=(",", ":")).encode())


def release_seeds(out):
    answer = {"id": "ordune", "data": {
        "version": "6.0.0", "release-date": "2026-03-01", "launcherVersion": "2.2.1",
        "changelogUrl": "https://example.org/c", "summary": "s",
        "downloads": [{"os": "windows", "name": "Kestro (Windows)", "url": "https://e/K-Win64.zip",
                       "mirrorUrl": "https://m/K-Win64.zip", "sha256Url": "https://e/K.sha256"},
                      {"name": "Launcher (Windows .zip)", "url": "https://e/l.zip"}]}}
    write(out, "release", "answer", json.dumps(answer).encode())
    write(out, "release", "answer-indented", json.dumps(answer, indent=2).encode())


def zip_seeds(out, root):
    import zipfile
    names = ["app/kestro-windows-x64-gui.exe", "app/", "app/sub/a.txt", "../evil.txt", "/abs.txt",
             "C:\\x.txt", "a/../b.txt", "a\\b\\c.txt", "dir/"]
    for method, label in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflate"),
                          (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for n in names:
                info = zipfile.ZipInfo(n)
                info.compress_type = method
                info.external_attr = 0o100755 << 16
                z.writestr(info, b"" if n.endswith("/") else (n.encode() * 20))
        write(out, "zip", label + ".zip", buf.getvalue())
    # Records for the check's own writer: flags, name length, name, data length / 16, data.
    rec = b""
    for i, n in enumerate([b"ok.txt", b"../up.txt", b"/abs", b"d\\e.txt", b"nul\0x", b"x/./../y", b"dir/"]):
        rec += bytes([i & 7, len(n)]) + n + bytes([1]) + b"z" * 16
    write(out, "zip", "records", rec)
    fixtures = os.path.join(root, "tests", "data", "zip")
    if os.path.isdir(fixtures):
        for name in sorted(os.listdir(fixtures)):
            if name.endswith(".zip"):
                with open(os.path.join(fixtures, name), "rb") as f:
                    write(out, "zip", "fixture-" + name, f.read())


def deflate64_streams(root):
    """Raw method-9 entry data from the ZIP fixtures (7z writes Deflate64)."""
    streams = []
    path = os.path.join(root, "tests", "data", "zip", "deflate64.zip")
    if not os.path.exists(path):
        return streams
    data = open(path, "rb").read()
    at = data.find(b"PK\x03\x04")
    while at >= 0 and at + 30 <= len(data):
        method, = struct.unpack_from("<H", data, at + 8)
        csize, = struct.unpack_from("<I", data, at + 18)
        nlen, xlen = struct.unpack_from("<HH", data, at + 26)
        start = at + 30 + nlen + xlen
        if method == 9 and csize != 0xFFFFFFFF:
            streams.append(data[start:start + csize])
        at = data.find(b"PK\x03\x04", start)
    return streams


def deflate64_seeds(out, root):
    rng = random.Random(7)
    for i, stream in enumerate(deflate64_streams(root)):
        write(out, "deflate64", f"7z-{i}", bytes([rng.randrange(0x80)]) + stream[:60000])
    write(out, "deflate64", "zlib-huffman", bytes([0x81]) + b"\x01" + b"kestro " * 500)
    write(out, "deflate64", "zlib-short", bytes([0x82]) + b"\x02" + b"abcabcabc" * 20)
    for i in range(4):
        write(out, "deflate64", f"script-{i}", bytes([0xc0 + i]) + bytes(rng.randrange(256) for _ in range(400)))


def tar_seeds(out):
    import tarfile
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        def add(name, kind=tarfile.REGTYPE, link="", data=b""):
            info = tarfile.TarInfo(name)
            info.type = kind
            info.linkname = link
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
        add("app/")
        add("app/a.txt", data=b"a" * 100)
        add("app/in", tarfile.SYMTYPE, "a.txt")
        add("app/out", tarfile.SYMTYPE, "../../../etc")
        add("app/hard", tarfile.LNKTYPE, "app/a.txt")
        add("../climb.txt", data=b"x")
        add("/abs/file.txt", data=b"y")
        add("C:\\drive.txt", data=b"z")
        add("app/" + "long" * 40 + ".txt", data=b"w")
    write(out, "tar_path", "raw-pax", b"\x01" + buf.getvalue())
    rec = b""
    for kind, name, link in ((0, b"f.txt", b""), (1, b"d", b""), (2, b"d/l", b"../f.txt"), (2, b"esc", b"/etc"),
                             (3, b"h", b"f.txt"), (0, b"../up", b""), (4, b"fifo", b""), (0, b"//x/./y", b"")):
        rec += bytes([kind, len(name)]) + name + bytes([len(link)]) + link + bytes([2]) + b"q" * 16
    write(out, "tar_path", "records", b"\x00" + rec)


def manifest_seeds(out):
    files = [{"path": "kestro-windows-x64-gui.exe", "size": 0, "executable": True, "storedSize": 9,
              "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {"path": "jars/ij.jar", "size": 3, "sha256": "AB" * 32, "storedSize": 12}]
    manifest = {"format": 1, "version": "6.1.0", "directories": ["jars", "jars/plugins", "licenses"],
                "files": files}
    write(out, "manifest", "raw", b"\x00" + json.dumps(manifest).encode())
    write(out, "manifest", "raw-indented", b"\x00" + json.dumps(manifest, indent=2).encode())
    # Records for the check's own writer: kind (1 a file, 3 an executable one, 0 a folder), length, name.
    rec = b""
    for kind, name in ((0, b"jars"), (1, b"jars/ij.jar"), (3, b"app.exe"), (0, b"a/b"), (1, b"A/B/c"),
                       (1, b"x\\y"), (1, b"../up"), (1, b"c:d"), (0, b"e/./f"), (1, b"\xc3\x84.dll"),
                       (1, b"\xc3\xa4.dll"), (1, b"nul\x00"), (1, b"jars/ij.jar/inner")):
        rec += bytes([kind, len(name)]) + name
    write(out, "manifest", "records", b"\x01" + rec)


def signature_seeds(out):
    sig = b"7SMAjNSGYcO6GP7g7bwdXAZ/UaKYuMCpTiTjzOb0nVcbLM07j2ElM7Fhl5hw2o7GYchOJWWGmG7jKIv0aZ9fDQ=="
    other = b"A" * 86 + b"=="
    write(out, "signature", "one-line", b"\x00" + sig + b"\n")
    write(out, "signature", "crlf-second", b"\x00" + other + b"\r\n \t" + sig + b" \r\n\n")
    write(out, "signature", "no-signature", b"\x00" + b"not base64\n" + other[:-2] + b"\n")
    write(out, "signature", "other-body", b"\x01" + b'{"data":{"version":"6.0.1"}}')
    key = b"ydYbgPXwsSsRJZexKdc+/fniEA/HJ4/kUg8aZgNMP+M="
    write(out, "signature", "keys", b"\x02" + key + b" ; " + key)
    write(out, "signature", "three-keys", b"\x02" + b";".join([key] * 3))


def resume_record_seeds(out):
    record = {"url": "https://releases.example.org/files/KestroOrdune-6.0.0-Win64.zip",
              "validator": "\"5e6f-61a2b3c4\"", "total": 48213504}
    write(out, "resume_record", "record", json.dumps(record).encode())
    write(out, "resume_record", "weak-etag", json.dumps(dict(record, validator="W/\"x\"", total=0)).encode())
    write(out, "resume_record", "unicode", json.dumps(dict(record, url="https://e/\u00e9\u4e2d")).encode())


def content_range_seeds(out):
    for name, text in (("whole", b"bytes 0-999/1000"), ("star", b"bytes 100-999/*"),
                       ("end-past-total", b"bytes 0-1000/1000"), ("max", b"bytes 0-18446744073709551614/18446744073709551615"),
                       ("overflow", b"bytes 0-18446744073709551616/*"), ("leading-zeros", b"bytes 007-9/10")):
        write(out, "content_range", name, b"\x01" + text)
    write(out, "content_range", "numbers", b"\x00\x03" + bytes(range(24)))


def main():
    out = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    settings_seeds(out)
    release_seeds(out)
    zip_seeds(out, root)
    deflate64_seeds(out, root)
    tar_seeds(out)
    manifest_seeds(out)
    signature_seeds(out)
    resume_record_seeds(out)
    content_range_seeds(out)


if __name__ == "__main__":
    main()
