#!/usr/bin/env bash
# Updates by manifest against full updates: a bundle of 3000 files (class-like
# and text files, a few large binaries, two executables) published as 1.0.0 and
# as 1.1.0 with 1 % of its files changed, served by `kestro-release serve` on
# loopback. From the same installed 1.0.0 (as the archive left it, so every
# candidate file is hashed) the install task updates to 1.1.0 once from the
# archive and once by manifest, three rounds alternating; then once more by
# manifest from the tree an update by manifest left (its record spares the
# hashing). Prints bytes transferred and wall times. Targets: at most 5 % of
# the full update's bytes and at most half its time.
# Then bench/delta/point_release.sh: the realistic point release beside zstd and bsdiff patches.
# Usage: bench/delta/run.sh [build dir]   (default build/bench, built here)
# FILES and LARGE_MIB change the bundle; BENCH_TMP the directory used.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh
source bench/lib/release_service.sh

build_dir=${1:-build/bench}
files=${FILES:-3000}
large_mib=${LARGE_MIB:-8}
rounds=3

bench_build "$build_dir" bench_delta kestro-release
cli=$(realpath "$build_dir/bench/delta/bench_delta")
tool=$(realpath "$build_dir/kestro-release")

release_service_work delta

echo "making a bundle of $files files"
python3 - "$work" "$files" "$large_mib" <<'PY'
import os, random, sys
work, count, large_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(3, 10))) for _ in range(2000)]
def text(size):
    out, n = [], 0
    while n < size:
        w = rng.choice(words); out.append(w); n += len(w) + 1
    return ' '.join(out).encode()[:size]
def write(root, rel, data, mode=0o644):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f: f.write(data)
    os.chmod(path, mode)
build = os.path.join(work, 'build-1.0.0')
names = []
exe = os.urandom(6 * 2**20)
write(build, 'kestro-windows-x64-gui.exe', exe, 0o755); names.append('kestro-windows-x64-gui.exe')
write(build, 'ImageJ-win64.exe', exe[::-1], 0o755); names.append('ImageJ-win64.exe')
for i in range(10):
    rel = f'lib/native/library-{i}.dll'
    write(build, rel, os.urandom(large_mib * 2**20)); names.append(rel)
for i in range(count - len(names)):
    rel = f'jars/pkg{i % 40}/module{i // 40}/Class{i}.class' if i % 3 else f'docs/section{i % 25}/page{i}.html'
    size = int(rng.lognormvariate(9, 1.1))
    data = text(size) if i % 3 == 0 else bytes(rng.getrandbits(8) if j % 7 == 0 else 65 + (j % 20) for j in range(size))
    write(build, rel, data); names.append(rel)
# 1.1.0: 1 % of the files, chosen at random, get new content.
changed = rng.sample(names, max(1, len(names) // 100))
import shutil
shutil.copytree(build, os.path.join(work, 'build-1.1.0'), symlinks=False)
for rel in changed:
    path = os.path.join(work, 'build-1.1.0', rel)
    data = bytearray(open(path, 'rb').read())
    for k in range(0, len(data), 997): data[k] = (data[k] + 1) % 256
    data += b' changed'
    open(path, 'wb').write(bytes(data))
print(f"{len(names)} files, {len(changed)} changed")
PY
du -sh "$work/build-1.0.0" | sed 's/^/bundle size: /'

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
for v in 1.0.0 1.1.0; do
  "$tool" pack --build "$work/build-$v" --version "$v" --base-url "$base" --out "$work/release" >/dev/null
  cp "$work/release/api/channels/ordune/latest" "$work/answer-$v"
done
# 1.2.0 changes one small file more, for the update by manifest with a record.
cp -a "$work/build-1.1.0" "$work/build-1.2.0"
echo "1.2.0" >"$work/build-1.2.0/docs/version.txt"
"$tool" pack --build "$work/build-1.2.0" --version 1.2.0 --base-url "$base" --out "$work/release" >/dev/null
cp "$work/release/api/channels/ordune/latest" "$work/answer-1.2.0"

start_release_service "$tool" "$work/release" "$port" "$work/requests.log"

export XDG_DATA_HOME="$work/data"
instance="$work/data/KestroLauncher/instances/snapshot"
# The installed 1.0.0 as a first install from its archive leaves it, kept aside.
"$cli" "$work/answer-1.0.0" >/dev/null
cp -a "$instance" "$work/installed-1.0.0"


# run <label> <cli args...>: restores 1.0.0, runs the update; prints "ms bytes".
run() {
  shift  # the label only names the run for the reader
  rm -rf "$instance" "$work/data/KestroLauncher/instances/snapshot-files.json"
  cp -a "$work/installed-1.0.0" "$instance"
  sync
  local before ms
  before=$(wc -l <"$work/requests.log")
  ms=$("$cli" "$@")
  sleep 0.1  # the service's log line follows the response
  echo "$ms $(served "$work/requests.log" "$work/release" "$before" | cut -d" " -f1)"
}

median() { sort -n | sed -n "$(( ($1 + 1) / 2 ))p"; }
full_ms=() delta_ms=()
full_bytes=0 delta_bytes=0
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="full delta"; else order="delta full"; fi
  for who in $order; do
    if [ "$who" = full ]; then
      read -r ms full_bytes < <(run full "$work/answer-1.1.0" --archive-only)
      full_ms+=("$ms")
    else
      read -r ms delta_bytes < <(run delta "$work/answer-1.1.0")
      delta_ms+=("$ms")
    fi
  done
  echo "round $round: full update ${full_ms[-1]} ms, update by manifest ${delta_ms[-1]} ms"
done
diff -r "$instance" "$work/build-1.1.0" >/dev/null || { echo "the updated tree differs from the 1.1.0 build" >&2; exit 1; }

# The record left by that update spares hashing on the next one.
before=$(wc -l <"$work/requests.log")
record_ms=$("$cli" "$work/answer-1.2.0")
sleep 0.1
record_bytes=$(served "$work/requests.log" "$work/release" "$before" | cut -d" " -f1)

full_med=$(printf '%s\n' "${full_ms[@]}" | median "$rounds")
delta_med=$(printf '%s\n' "${delta_ms[@]}" | median "$rounds")
python3 - "$full_bytes" "$delta_bytes" "$full_med" "$delta_med" "$record_ms" "$record_bytes" <<'PY'
import sys
full_b, delta_b = int(sys.argv[1]), int(sys.argv[2])
full_ms, delta_ms, record_ms = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
record_b = int(sys.argv[6])
mib = lambda b: b / 2**20
print(f"full update:        {full_ms:8.1f} ms  {mib(full_b):8.2f} MiB transferred (answer's archive), median of 3")
print(f"update by manifest: {delta_ms:8.1f} ms  {mib(delta_b):8.2f} MiB transferred (manifest + changed files), median of 3")
print(f"update by manifest with the record of the last one: {record_ms:.1f} ms  {mib(record_b):.2f} MiB")
byte_ratio = delta_b / full_b
time_ratio = delta_ms / full_ms
record_ratio = record_ms / full_ms
print(f"bytes ratio manifest / full: {byte_ratio:.3f} (target <= 0.05): {'ok' if byte_ratio <= 0.05 else 'ABOVE TARGET'}")
print(f"time ratio manifest / full, first after an archive install: {time_ratio:.3f} (target <= 0.50): "
      f"{'ok' if time_ratio <= 0.50 else 'ABOVE TARGET'}")
print(f"time ratio manifest / full, with the record: {record_ratio:.3f} (target <= 0.50): "
      f"{'ok' if record_ratio <= 0.50 else 'ABOVE TARGET'}")
PY

echo
echo "== the realistic point release"
bench/delta/point_release.sh "$build_dir"
