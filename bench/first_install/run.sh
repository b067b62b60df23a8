#!/usr/bin/env bash
# A whole first install: the real launcher (on a virtual display when there is none)
# against nginx on loopback serving a release published by kestro-release with its
# digest, timed from start to the application started; against the shell pipeline
# curl -o && openssl dgst -sha256 && bsdtar -xf && mv on the same archive. Two
# releases: the realistic bundle (bench/extract/make_bundle.py) and 100,000 small
# files in 300 folders (bench/extract/make_tiny.py).
# Usage: bench/first_install/run.sh [build dir]; BENCH_ROUNDS (default 5), BENCH_TMP.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${BUILD_DIR:-build/bench}}
rounds=${BENCH_ROUNDS:-5}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
source bench/lib/nginx_bench.sh
bench_build "$build" kestro-launcher kestro-release
launcher=$(realpath "$build/kestro-launcher")
release_tool=$(realpath "$build/kestro-release")

bench_work first-install
mkdir -p "$work/www"

echo "building the releases in $work ..." >&2
python3 bench/extract/make_bundle.py "$work/bundle"
python3 bench/lib/drop_case_twins.py "$work/bundle"
python3 bench/extract/make_tiny.py "$work/small" 100000
port=$(free_port)
base_url="http://127.0.0.1:$port"
# Each build is its own release below the one server: the realistic bundle, and
# 100,000 small files in 300 folders.
for name in bundle small; do
  # Both programs of a build record when they ran; the launcher starts the application one.
  for exe in kestro-windows-x64-gui.exe ImageJ-win64.exe; do
    printf '#!/bin/sh\ndate +%%s%%N > "$KESTRO_BENCH_STARTED"\n' >"$work/$name/$exe"
    chmod 755 "$work/$name/$exe"
  done
  "$release_tool" pack --build "$work/$name" --version 6.0.0 --base-url "$base_url/$name" --out "$work/www/$name" \
    >/dev/null
done
chmod -R a+rX "$work/www"

start_nginx "$work" "$port" "$work/www" application/json
echo "machine: $(nproc) cores; the launcher extracts on up to $(nproc) threads"
for name in bundle small; do
  archive=$(cd "$work/www/$name" && ls files/*.zip)
  wait_for_url "$base_url/$name/$archive.sha256"
  echo
  echo "$name: archive $(( $(stat -c %s "$work/www/$name/$archive") / 1000000 )) MB, $(find "$work/$name" -type f | wc -l) files"
  python3 bench/first_install/first_install.py "$launcher" "$work/www/$name" "$base_url/$name" "$base_url/$name/$archive" \
    "$work" "$rounds" "$work/$name.json"
done
python3 - "$work/bundle.json" "$work/small.json" <<'PY'
import json, sys
for path, what, target in ((sys.argv[1], "bundle", 0.33), (sys.argv[2], "100,000 small files", 0.2)):
    r = json.load(open(path))
    ratio = r["ours (launcher)"]["median"] / r["curl, openssl, bsdtar, mv"]["median"]
    print(f"first install, {what}: ours/pipeline ratio = {ratio:.2f} (target <= {target})")
    if "peak_rss_kib" in r["ours (launcher)"]:
        print(f"  peak RSS of the launcher: {r['ours (launcher)']['peak_rss_kib'] / 1024:.1f} MiB")
PY
