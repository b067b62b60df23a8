#!/usr/bin/env bash
# Time per signed release answer: the Ed25519 check alone and every check of a
# launcher with keys (signature, decoding, sequence and expiry, the sequence file).
# Target: at most 0.1 ms per answer.
# Usage: bench/signature/run.sh [build dir]   (default build/bench, built here)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/build.sh

build_dir=${1:-build/bench}
bench_build "$build_dir" bench_signature
"$build_dir/bench/signature/bench_signature"
