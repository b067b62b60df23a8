#!/usr/bin/env bash
# A first install's wall time, two ways in one run: the archive downloaded and
# then read again to be hashed, and hashed while it streams.
# The archive is the extraction benchmark's tree (about 310 MB of Deflate in
# 3000 files) with the two executables added, served by nginx on loopback with
# its digest beside it, once at full loopback speed and once through a link held
# to 100 MiB/s (where the digest can be taken while the bytes are awaited); each
# install goes into a fresh data folder. Medians of three rounds, alternating order.
# Usage: bench/install/run.sh [build dir]   (default build/bench, built here)
# FILES overrides the file count of the tree; BENCH_TMP the directory used.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build/bench}
rounds=3

source bench/lib/nginx_bench.sh
bench_build "$build_dir" bench_install
cli=$(realpath "$build_dir/bench/install/bench_install")

bench_work install
mkdir -p "$work/www"

echo "building data in $work ..." >&2
python3 bench/extract/make_data.py "$work/src" "${FILES:-3000}"
head -c 4194304 /dev/urandom >"$work/src/app/kestro-windows-x64-gui.exe"
head -c 4194304 /dev/urandom >"$work/src/app/ImageJ-win64.exe"
(cd "$work/src" && zip -q -r -6 "$work/www/Kestro-Win64.zip" .)
rm -rf "$work/src"
sha256sum "$work/www/Kestro-Win64.zip" | cut -d' ' -f1 >"$work/www/Kestro-Win64.zip.sha256"
chmod 644 "$work/www/"*
bytes=$(stat -c %s "$work/www/Kestro-Win64.zip")

port=$(free_port)
start_nginx "$work" "$port" "$work/www" application/octet-stream "    location /limited/ {
      alias $work/www/;
      limit_rate 100m;
    }"
url="http://127.0.0.1:$port/Kestro-Win64.zip"
wait_for_url "$url" -r 0-0

# run <mode> <url>: a first install into a fresh data folder, dirty pages
# flushed first; prints the microseconds it took.
run() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  sync
  local start end
  start=$(date +%s%N)
  XDG_DATA_HOME="$work/data" "$cli" "$1" "$2"
  end=$(date +%s%N)
  [ -f "$work/data/KestroLauncher/instances/snapshot/kestro-windows-x64-gui.exe" ] || {
    echo "$1: no installed build" >&2
    exit 1
  }
  echo "$(( (end - start) / 1000 ))"
}

median() { sort -n | sed -n "$(( ($1 + 1) / 2 ))p"; }

# measure <label> <url>: prints "<read-again median us> <streaming median us>".
measure() {
  local before=() now=() round mode us order
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order="read-again streaming"; else order="streaming read-again"; fi
    for mode in $order; do
      us=$(run "$mode" "$2")
      if [ "$mode" = read-again ]; then before+=("$us"); else now+=("$us"); fi
    done
    echo "$1, round $round: read again $((before[-1] / 1000)) ms, hashed while streaming $((now[-1] / 1000)) ms" >&2
  done
  spread() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%d to %d ms", lo / 1000, hi / 1000 }'; }
  echo "$1, spread: read again $(spread "${before[@]}"), hashed while streaming $(spread "${now[@]}")" >&2
  echo "$(printf '%s\n' "${before[@]}" | median "$rounds") $(printf '%s\n' "${now[@]}" | median "$rounds")"
}

echo "machine: $(nproc) cores; the install extracts on up to $(nproc) threads"
read -r fast_before fast_now < <(measure loopback "$url")
read -r slow_before slow_now < <(measure "100 MiB/s" "http://127.0.0.1:$port/limited/Kestro-Win64.zip")
python3 - "$bytes" "$fast_before" "$fast_now" "$slow_before" "$slow_now" <<'PY'
import sys
size, fast_before, fast_now, slow_before, slow_now = (int(v) for v in sys.argv[1:])
print(f"archive: {size / 1e6:.0f} MB from nginx on loopback, first install, median of 3")
for label, before, now in (("full loopback speed", fast_before, fast_now), ("link of 100 MiB/s", slow_before, slow_now)):
    print(f"{label}: archive read again for its digest {before / 1e3:.1f} ms, hashed while streaming {now / 1e3:.1f} ms")
    print(f"first install ratio streaming / read again, {label}: {now / before:.3f}")
PY
