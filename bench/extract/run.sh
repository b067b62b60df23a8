#!/usr/bin/env bash
# Extraction benchmark: our extractor against bsdtar -xf and unzip -qo on a ~300 MB Deflate
# zip of 3000 files, against tar -xzf on the same tree as tar.gz, and our Deflate64 decoder
# against zlib's inflate. Medians of 3 runs after a warm-up (hyperfine). Needs what scripts/setup installs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/bench-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kestro_extract_cli kestro_inflate_bench >/dev/null
cli=$(pwd)/$build/bench/extract/kestro_extract_cli
inflate_bench=$(pwd)/$build/bench/extract/kestro_inflate_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building data in $work ..." >&2
python3 bench/extract/make_data.py "$work/src"
(cd "$work/src" && zip -q -r -6 "$work/bench.zip" .)
tar -czf "$work/bench.tar.gz" -C "$work/src" .
# A quarter of the tree for the decoder comparison, packed both ways by the same encoder.
mkdir -p "$work/part"
cp -r "$work/src/app/module0"[0-7] "$work/part/"
(cd "$work/part" && 7z a -tzip -mm=Deflate64 -mx=5 "$work/d64.zip" . >/dev/null && 7z a -tzip -mm=Deflate -mx=5 "$work/d32.zip" . >/dev/null)

size_mb() { echo "$(( $(stat -c %s "$1") / 1000000 ))"; }
echo "zip: $(size_mb "$work/bench.zip") MB, $(find "$work/src" -type f | wc -l) files, $(( $(du -sb "$work/src" | cut -f1) / 1000000 )) MB unpacked"
echo "tar.gz: $(size_mb "$work/bench.tar.gz") MB"

out=$work/out
median() {  # median <label> <command>: prints the median seconds of 3 runs
  hyperfine --style none --warmup 1 --runs 3 --prepare "rm -rf '$out' && mkdir -p '$out' && sync" \
    --export-json "$work/h.json" "$2" >/dev/null
  python3 -c "import json,sys; print('%.3f' % json.load(open(sys.argv[1]))['results'][0]['median'])" "$work/h.json"
}

ours_zip=$(median ours "$cli '$work/bench.zip' '$out/x'")
bsdtar_zip=$(median bsdtar "bsdtar -xf '$work/bench.zip' -C '$out'")
unzip_zip=$(median unzip "unzip -qo '$work/bench.zip' -d '$out'")
ours_tgz=$(median ours "$cli '$work/bench.tar.gz' '$out/x'")
tar_tgz=$(median tar "tar -xzf '$work/bench.tar.gz' -C '$out'")

ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo
echo "zip, median of 3:"
echo "  ours          ${ours_zip} s"
echo "  bsdtar -xf    ${bsdtar_zip} s   ours/bsdtar = $(ratio "$ours_zip" "$bsdtar_zip") (target <= 1.00)"
echo "  unzip -qo     ${unzip_zip} s   ours/unzip  = $(ratio "$ours_zip" "$unzip_zip")"
echo "tar.gz, median of 3:"
echo "  ours          ${ours_tgz} s"
echo "  tar -xzf      ${tar_tgz} s   ours/tar    = $(ratio "$ours_tgz" "$tar_tgz")"
echo "Deflate64 decoding (best of 5, $(size_mb "$work/d64.zip") MB packed):"
"$inflate_bench" "$work/d64.zip" "$work/d32.zip" | sed 's/^/  /'
