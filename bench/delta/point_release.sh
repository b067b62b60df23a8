#!/usr/bin/env bash
# The realistic point release: the bundle of bench/extract/make_bundle.py published
# as 6.0.0 and as 6.1.0 (bench/delta/make_point_release.py: five libraries rebuilt,
# ten documents edited, the 123 MB program changed in 3 % of its bytes with 4 KB
# inserted) into one folder, served by `kestro-release serve` on loopback. From the
# installed 6.0.0 (as its archive left it) the install task updates to 6.1.0 by
# manifest, three times; its bytes served, wall time and peak memory stand beside
# each changed file's binary patch made by `zstd -19 --long=31 --patch-from` and by
# bsdiff (both from Debian): their bytes and their times to make and apply.
# Target: the update moves at most 1.3 times the bytes of the best patch of each file.
# Usage: bench/delta/point_release.sh [build dir]; BENCH_TMP the directory used.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh
source bench/lib/release_service.sh
build_dir=${1:-build/bench}
rounds=3
bench_build "$build_dir" bench_delta kestro-release
cli=$(realpath "$build_dir/bench/delta/bench_delta")
tool=$(realpath "$build_dir/kestro-release")

release_service_work point

echo "making the bundle and its point release in $work ..." >&2
python3 bench/extract/make_bundle.py "$work/build-6.0.0"
python3 bench/lib/drop_case_twins.py "$work/build-6.0.0"
# The programs an install checks for, the same in both releases.
for exe in kestro-windows-x64-gui.exe ImageJ-win64.exe; do
  printf '#!/bin/sh\n' >"$work/build-6.0.0/$exe"
  chmod 755 "$work/build-6.0.0/$exe"
done
python3 bench/delta/make_point_release.py "$work/build-6.0.0" "$work/build-6.1.0" >"$work/changed"
echo "bundle: $(du -sm "$work/build-6.0.0" | cut -f1) MB, $(find "$work/build-6.0.0" -type f | wc -l) files;" \
  "$(wc -l <"$work/changed") changed"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
for v in 6.0.0 6.1.0; do
  start=$(date +%s.%N)
  "$tool" pack --build "$work/build-$v" --version "$v" --base-url "$base" --out "$work/release" >/dev/null
  echo "pack $v: $(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$start" "$(date +%s.%N)") s"
  cp "$work/release/api/channels/ordune/latest" "$work/answer-$v"
done

start_release_service "$tool" "$work/release" "$port" "$work/requests.log"

export XDG_DATA_HOME="$work/data"
instance="$work/data/KestroLauncher/instances/snapshot"
"$cli" "$work/answer-6.0.0" >/dev/null
cp -a "$instance" "$work/installed-6.0.0"

: >"$work/runs"
for round in $(seq 1 "$rounds"); do
  for who in delta full; do
    rm -rf "$instance" "$work/data/KestroLauncher/instances/snapshot-files.json"
    cp -a "$work/installed-6.0.0" "$instance"
    sync
    before=$(wc -l <"$work/requests.log")
    args=("$work/answer-6.1.0")
    [ "$who" = full ] && args+=(--archive-only)
    { /usr/bin/time -f '%M' "$cli" "${args[@]}" >"$work/ms"; } 2>"$work/rss"
    sleep 0.1  # the service's log line follows the response
    echo "$who $(cat "$work/ms") $(tail -n1 "$work/rss") $(served "$work/requests.log" "$work/release" "$before")" >>"$work/runs"
  done
done
diff -r "$instance" "$work/build-6.1.0" >/dev/null || { echo "the updated tree differs from the 6.1.0 build" >&2; exit 1; }

# Each changed file's patch by zstd and by bsdiff: bytes, seconds to make, seconds to apply.
mkdir -p "$work/p"
: >"$work/patches"
while read -r rel; do
  old="$work/build-6.0.0/$rel" new="$work/build-6.1.0/$rel"
  t0=$(date +%s.%N)
  zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$work/p/z" 2>/dev/null
  t1=$(date +%s.%N)
  zstd -q -f -d --long=31 --patch-from="$old" "$work/p/z" -o "$work/p/zout"
  t2=$(date +%s.%N)
  bsdiff "$old" "$new" "$work/p/b"
  t3=$(date +%s.%N)
  bspatch "$old" "$work/p/bout" "$work/p/b"
  t4=$(date +%s.%N)
  cmp -s "$work/p/zout" "$new" && cmp -s "$work/p/bout" "$new" || { echo "a patch of $rel does not apply" >&2; exit 1; }
  echo "$(stat -c %s "$new") $(stat -c %s "$work/p/z") $(stat -c %s "$work/p/b") $t0 $t1 $t2 $t3 $t4 $rel" >>"$work/patches"
done <"$work/changed"

python3 - "$work/runs" "$work/patches" "$work/release" <<'PY'
import glob, os, statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
patches = [line.split() for line in open(sys.argv[2])]
release = sys.argv[3]
mb = lambda b: b / 1e6
def of(who, col): return [float(r[col]) for r in runs if r[0] == who]
d_ms, f_ms = statistics.median(of("delta", 1)), statistics.median(of("full", 1))
d_rss, f_rss = max(of("delta", 2)), max(of("full", 2))
d_bytes, d_files = int(of("delta", 3)[0]), int(of("delta", 4)[0])
f_bytes = int(of("full", 3)[0])
z = sum(int(p[1]) for p in patches)
b = sum(int(p[2]) for p in patches)
best = sum(min(int(p[1]), int(p[2])) for p in patches)
zmake = sum(float(p[4]) - float(p[3]) for p in patches); zapply = sum(float(p[5]) - float(p[4]) for p in patches)
bmake = sum(float(p[6]) - float(p[5]) for p in patches); bapply = sum(float(p[7]) - float(p[6]) for p in patches)
ours = sum(os.path.getsize(f) for f in glob.glob(os.path.join(release, "files/store/patches/*")))
manifest = os.path.getsize(os.path.join(release, "files/KestroOrdune-6.1.0.manifest.json"))
manifest_zst = os.path.getsize(os.path.join(release, "files/KestroOrdune-6.1.0.manifest.json.zst"))
print(f"update by manifest: {mb(d_bytes):7.2f} MB in {d_files} files, {d_ms:7.1f} ms (median of {len(of('delta', 1))}), peak RSS {d_rss / 1024:.1f} MiB")
print(f"  of which patches written by pack: {mb(ours):.2f} MB; manifest {mb(manifest):.2f} MB, compressed {mb(manifest_zst):.2f} MB")
print(f"full update:        {mb(f_bytes):7.2f} MB, {f_ms:7.1f} ms, peak RSS {f_rss / 1024:.1f} MiB")
print(f"per-file patches of the {len(patches)} changed files:")
print(f"  zstd -19 --long=31 --patch-from: {mb(z):.2f} MB, made in {zmake:.1f} s, applied in {zapply:.2f} s")
print(f"  bsdiff:                          {mb(b):.2f} MB, made in {bmake:.1f} s, applied in {bapply:.2f} s")
print(f"  the better of the two per file:  {mb(best):.2f} MB")
for p in patches:
    print(f"    {p[8]}: {mb(int(p[0])):.3f} MB; zstd {int(p[1])} B, bsdiff {int(p[2])} B")
ratio = d_bytes / best
print(f"bytes ratio update by manifest / best per-file patches: {ratio:.2f} (target <= 1.3): "
      f"{'ok' if ratio <= 1.3 else 'ABOVE TARGET'}")
print(f"bytes ratio update by manifest / full archive: {d_bytes / f_bytes:.3f}")
print(f"time ratio update by manifest / full update: {d_ms / f_ms:.2f}")
PY
