#!/usr/bin/env bash
# A whole first install: the real launcher (on a virtual display when there is none)
# against nginx on loopback serving a release of the realistic bundle
# (bench/extract/make_bundle.py) published by kestro-release with its digest, timed from
# start to the application started; against the shell pipeline
# curl -o && openssl dgst -sha256 && bsdtar -xf && mv on the same archive.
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
mkdir -p "$work/release"

echo "building the release in $work ..." >&2
python3 bench/extract/make_bundle.py "$work/build"
# Both programs of a build record when they ran; the launcher starts the application one.
for exe in kestro-windows-x64-gui.exe ImageJ-win64.exe; do
  printf '#!/bin/sh\ndate +%%s%%N > "$KESTRO_BENCH_STARTED"\n' >"$work/build/$exe"
  chmod 755 "$work/build/$exe"
done
port=$(free_port)
base_url="http://127.0.0.1:$port"
"$release_tool" pack --build "$work/build" --version 6.0.0 --base-url "$base_url" --out "$work/release" >/dev/null
archive=$(cd "$work/release" && ls files/*.zip)
chmod -R a+rX "$work/release"

start_nginx "$work" "$port" "$work/release" application/json
wait_for_url "$base_url/$archive.sha256"

echo "archive: $(( $(stat -c %s "$work/release/$archive") / 1000000 )) MB, $(find "$work/build" -type f | wc -l) files"
echo "machine: $(nproc) cores; the launcher extracts on up to $(nproc) threads"
python3 bench/first_install/first_install.py "$launcher" "$work/release" "$base_url" "$base_url/$archive" "$work" "$rounds" \
  "$work/install.json"
python3 - "$work/install.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("first install: ours/pipeline ratio = %.2f (target <= 0.4)"
      % (r["ours (launcher)"]["median"] / r["curl, openssl, bsdtar, mv"]["median"]))
PY
