#!/usr/bin/env bash
# SHA-256 of a 1 GiB file: sha256_file (through bench_sha256) against
# `openssl dgst -sha256` and `sha256sum`, the file in the page cache, five
# rounds each in alternating order; prints medians and the ratios.
# Target: sha256_file takes at most 1.05 times as long as openssl.
# Usage: bench/sha256/run.sh [build dir]   (default build/bench, built here)
# SIZE_MIB overrides the file size; BENCH_TMP the directory used.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build/bench}
size_mib=${SIZE_MIB:-1024}
rounds=5

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target bench_sha256 >/dev/null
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

python3 - "$cli" "$file" "$rounds" "$size_mib" <<'PY'
import statistics, subprocess, sys, time
cli, path, rounds, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tools = {
    "sha256_file": [cli, path],
    "openssl dgst -sha256": ["openssl", "dgst", "-sha256", path],
    "sha256sum": ["sha256sum", path],
}
times = {name: [] for name in tools}
order = list(tools)
for r in range(rounds):
    for name in (order if r % 2 == 0 else order[::-1]):
        start = time.perf_counter()
        subprocess.run(tools[name], check=True, stdout=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
med = {name: statistics.median(t) for name, t in times.items()}
print(f"file: {size_mib} MiB in the page cache, median of {rounds}")
for name, t in med.items():
    print(f"{name + ':':22} {t * 1e3:8.1f} ms  {size_mib / t:8.1f} MiB/s")
ratio = med["sha256_file"] / med["openssl dgst -sha256"]
print(f"time ratio sha256_file / openssl: {ratio:.3f} (target <= 1.05): {'ok' if ratio <= 1.05 else 'ABOVE TARGET'}")
print(f"time ratio sha256_file / sha256sum: {med['sha256_file'] / med['sha256sum']:.3f}")
PY
