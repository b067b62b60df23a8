#!/usr/bin/env bash
# A whole up-to-date start: from starting the launcher to the application
# having started (minus the 1.5 s the window waits on purpose before it
# launches), against the same start with the release service offline. The
# instance's application is a script that records the time it ran; the release
# service is a loopback HTTP server answering with the installed version.
# Eleven rounds each, alternating; prints medians and the ratio.
# Usage: bench/startup/run.sh [build dir]   (default build/bench, built here)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh

build_dir=${1:-build/bench}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

bench_build "$build_dir" kestro-launcher
launcher=$(realpath "$build_dir/kestro-launcher")

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kestro-bench-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 bench/startup/startup.py "$launcher" "$work" 11
