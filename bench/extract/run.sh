#!/usr/bin/env bash
# Extraction benchmark. Four ZIP archives: the realistic bundle (make_bundle.py, from
# the system's own files), 30,000 tiny files (make_tiny.py), 100,000 small files in 300
# folders, packed folder by folder (make_tiny.py again), and the mixed 3000-file tree
# (make_data.py). Each is extracted by ours with every thread it chooses and with one
# thread, by bsdtar -xf, unzip -qo, 7z x and Python's zipfile, in interleaved rounds
# whose order rotates (bench/lib/rounds.py); medians and spreads are printed. The tree
# also goes as tar.gz against tar -xzf, and our Deflate64 decoder against zlib.
# Usage: bench/extract/run.sh [build dir]; BENCH_ROUNDS (default 5), BENCH_TMP.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh
root=$(pwd)
build=${1:-${BUILD_DIR:-build/bench}}
rounds=${BENCH_ROUNDS:-5}
bench_build "$build" kestro_extract_cli kestro_inflate_bench
cli=$root/$build/bench/extract/kestro_extract_cli
inflate_bench=$root/$build/bench/extract/kestro_inflate_bench

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kestro-extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building data in $work ..." >&2
python3 bench/extract/make_bundle.py "$work/bundle"
python3 bench/extract/make_tiny.py "$work/tiny"
python3 bench/extract/make_tiny.py "$work/small" 100000
python3 bench/extract/make_data.py "$work/src"
for name in bundle tiny small src; do (cd "$work/$name" && zip -q -r -6 "$work/$name.zip" .); done
tar -czf "$work/src.tar.gz" -C "$work/src" .
# A quarter of the tree for the decoder comparison, packed both ways by the same encoder.
mkdir -p "$work/part"
cp -r "$work/src/app/module0"[0-7] "$work/part/"
(cd "$work/part" && 7z a -tzip -mm=Deflate64 -mx=5 "$work/d64.zip" . >/dev/null && 7z a -tzip -mm=Deflate -mx=5 "$work/d32.zip" . >/dev/null)

cores=$(nproc)
files_of() { python3 - "$1" <<'PY'
import sys, zipfile
entries = [i for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir()]
print(len(entries))
PY
}
mb() { echo "$(( $1 / 1000000 ))"; }
out=$work/out
prepare="rm -rf '$out' && mkdir -p '$out' && sync"
ratio() { python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print('%.2f' % (r[sys.argv[2]]['median'] / r[sys.argv[3]]['median']))" "$@"; }

echo "machine: $cores cores; ours uses up to $cores threads (fewer for small archives), 'ours, 1 thread' one"
for name in bundle tiny small src; do
  files=$(files_of "$work/$name.zip")
  echo
  echo "$name.zip: $(mb "$(stat -c %s "$work/$name.zip")") MB, $files files, $(mb "$(du -sb "$work/$name" | cut -f1)") MB unpacked"
  python3 bench/lib/rounds.py --rounds "$rounds" --prepare "$prepare" --json "$work/$name.json" --title "$name.zip" \
    "ours=$cli '$work/$name.zip' '$out/x'" \
    "ours, 1 thread=$cli --threads 1 '$work/$name.zip' '$out/x'" \
    "bsdtar -xf=bsdtar -xf '$work/$name.zip' -C '$out'" \
    "unzip -qo=unzip -qo '$work/$name.zip' -d '$out'" \
    "7z x=7z x -y -o'$out' '$work/$name.zip' >/dev/null" \
    "python zipfile=python3 -m zipfile -e '$work/$name.zip' '$out'"
done
echo
# Memory stays flat whatever the entry size (one copy buffer per worker) and small per entry.
peak_of() {
  eval "$prepare"
  local kib
  kib=$( { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -n1)
  echo "$(( kib / 1024 )).$(( kib % 1024 * 10 / 1024 ))"
}
largest=$(mb "$(python3 -c 'import sys, zipfile; print(max(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))' "$work/bundle.zip")")
echo "peak RSS of ours on bundle.zip (largest entry $largest MB): $(peak_of "$cli" "$work/bundle.zip" "$out/x") MiB"
for name in tiny small src; do
  echo "peak RSS on $name.zip: ours $(peak_of "$cli" "$work/$name.zip" "$out/x") MiB," \
    "bsdtar $(peak_of bsdtar -xf "$work/$name.zip" -C "$out") MiB"
done
small_peak=$(peak_of "$cli" "$work/small.zip" "$out/x")
echo "  100,000 small files: ours peak $small_peak MiB (target <= 40)"
echo
python3 bench/lib/rounds.py --rounds "$rounds" --prepare "$prepare" --json "$work/tgz.json" --title "src.tar.gz" \
  "ours=$cli '$work/src.tar.gz' '$out/x'" "tar -xzf=tar -xzf '$work/src.tar.gz' -C '$out'"

echo
echo "ratios (medians, one run):"
echo "  bundle: ours/bsdtar = $(ratio "$work/bundle.json" ours 'bsdtar -xf') (target <= 0.25, $cores cores)"
echo "  bundle: ours, 1 thread/bsdtar = $(ratio "$work/bundle.json" 'ours, 1 thread' 'bsdtar -xf') (target <= 0.6)"
echo "  tiny files: ours/bsdtar = $(ratio "$work/tiny.json" ours 'bsdtar -xf') (target <= 0.6)"
echo "  tiny files: ours, 1 thread/bsdtar = $(ratio "$work/tiny.json" 'ours, 1 thread' 'bsdtar -xf')"
echo "  100,000 small files: ours/bsdtar = $(ratio "$work/small.json" ours 'bsdtar -xf')"
echo "  100,000 small files: ours, 1 thread/bsdtar = $(ratio "$work/small.json" 'ours, 1 thread' 'bsdtar -xf')"
echo "  tree: ours/bsdtar = $(ratio "$work/src.json" ours 'bsdtar -xf')"
echo "  tree: ours, 1 thread/bsdtar = $(ratio "$work/src.json" 'ours, 1 thread' 'bsdtar -xf')"
for peer in 'unzip -qo' '7z x' 'python zipfile'; do
  echo "  bundle: ours/${peer%% *} = $(ratio "$work/bundle.json" ours "$peer")"
done
echo "  tar.gz: ours/tar = $(ratio "$work/tgz.json" ours 'tar -xzf')"
echo "Deflate64 decoding (best of 5, $(mb "$(stat -c %s "$work/d64.zip")") MB packed):"
"$inflate_bench" "$work/d64.zip" "$work/d32.zip" | sed 's/^/  /'
