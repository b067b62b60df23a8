#!/usr/bin/env python3
"""Writes starting inputs for the fuzz targets into <out>/<target>/.

The committed inputs in tests/data/fuzz/ are used as well; these are the larger
or generated ones (archives in every supported method) that are not worth
committing. Usage: make_seeds.py <out>
"""
import io
import json
import os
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


def main():
    out = sys.argv[1]
    settings_seeds(out)


if __name__ == "__main__":
    main()
