#!/usr/bin/env bash
# SHA-256 of a 1 GiB file: sha256_file (through bench_sha256) against
# `openssl dgst -sha256` and `sha256sum`, the file in the page cache, in five
# interleaved rounds whose order rotates; prints medians, spreads and the ratios.
# Target: sha256_file takes at most 1.05 times as long as openssl.
# Usage: bench/sha256/run.sh [build dir]   (default build/bench, built here)
# SIZE_MIB overrides the file size; BENCH_TMP the directory used.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh

build_dir=${1:-build/bench}
size_mib=${SIZE_MIB:-1024}
rounds=5

bench_build "$build_dir" bench_sha256
cli=$(realpath "$build_dir/bench/sha256/bench_sha256")

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kestro-bench-sha256.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/file.bin
echo "creating a ${size_mib} MiB file of random bytes"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache: the digest is measured, not the disk

expected=$(sha256sum "$file" | cut -d' ' -f1)
got=$("$cli" "$file" | cut -d' ' -f1)
[ "$got" = "$expected" ] || { echo "sha256_file gives $got, sha256sum $expected" >&2; exit 1; }

echo "machine: $(nproc) cores; each digest runs on one thread"
python3 bench/lib/rounds.py --rounds "$rounds" --json "$work/sha256.json" \
  --title "SHA-256 of $size_mib MiB in the page cache" \
  "sha256_file=$cli '$file'" "openssl dgst -sha256=openssl dgst -sha256 '$file'" "sha256sum=sha256sum '$file'"
python3 - "$work/sha256.json" <<'PY'
import json, sys
med = {name: r["median"] for name, r in json.load(open(sys.argv[1])).items()}
ratio = med["sha256_file"] / med["openssl dgst -sha256"]
print(f"time ratio sha256_file / openssl: {ratio:.3f} (target <= 1.05): {'ok' if ratio <= 1.05 else 'ABOVE TARGET'}")
print(f"time ratio sha256_file / sha256sum: {med['sha256_file'] / med['sha256sum']:.3f}")
PY
