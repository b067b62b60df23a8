#!/usr/bin/env bash
# Download throughput and memory: a 1 GiB file served by nginx (sendfile) on a
# loopback port, fetched by `curl -s -o` and by bench_download (download_file)
# into the same directory, in five interleaved rounds whose order rotates; prints
# medians, spreads, the ratio and our peak resident memory. Targets: ratio >= 1.5,
# peak RSS < 16 MiB.
# Usage: bench/download/run.sh [build dir]   (default build/bench, built here)
# SIZE_MIB overrides the file size; BENCH_TMP the directory used.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build/bench}
size_mib=${SIZE_MIB:-1024}
rounds=${BENCH_ROUNDS:-5}

source bench/lib/nginx_bench.sh
bench_build "$build_dir" bench_download
cli=$(realpath "$build_dir/bench/download/bench_download")

bench_work download
mkdir -p "$work/www" "$work/out"

echo "creating a ${size_mib} MiB file of random bytes"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
chmod 644 "$work/www/file.bin"
bytes=$(stat -c %s "$work/www/file.bin")

port=$(free_port)
start_nginx "$work" "$port" "$work/www" application/octet-stream
url="http://127.0.0.1:$port/file.bin"
wait_for_url "$url" -r 0-0

# run <label> <command...>: fresh output file, dirty pages flushed first; prints
# "seconds max_rss_kib" of the command.
run() {
  local label=$1; shift
  rm -f "$work/out/$label"
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time.$label" "$@"
  end=$(date +%s%N)
  local got
  got=$(stat -c %s "$work/out/$label")
  if [ "$got" != "$bytes" ]; then echo "$label wrote $got of $bytes bytes" >&2; exit 1; fi
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.$label")
  echo "$(( (end - start) / 1000 )) $rss"
}

median() { sort -n | sed -n "$(( ($1 + 1) / 2 ))p"; }

curl_times=() ours_times=() ours_rss=() curl_rss=()
for round in $(seq 1 "$rounds"); do
  # Rotate who goes first so neither always meets the other's dirty pages.
  if [ $((round % 2)) -eq 1 ]; then order="curl ours"; else order="ours curl"; fi
  for who in $order; do
    if [ "$who" = curl ]; then
      read -r us rss < <(run curl curl -s -o "$work/out/curl" "$url")
      curl_times+=("$us"); curl_rss+=("$rss")
    else
      read -r us rss < <(run ours "$cli" "$url" "$work/out/ours" 2>/dev/null)
      ours_times+=("$us"); ours_rss+=("$rss")
    fi
  done
  echo "round $round: curl $((curl_times[-1] / 1000)) ms, download_file $((ours_times[-1] / 1000)) ms"
done
cmp -s "$work/www/file.bin" "$work/out/ours" || { echo "download_file output differs from the served file" >&2; exit 1; }

curl_us=$(printf '%s\n' "${curl_times[@]}" | median "$rounds")
ours_us=$(printf '%s\n' "${ours_times[@]}" | median "$rounds")
peak_kib=$(printf '%s\n' "${ours_rss[@]}" | sort -n | tail -1)
curl_peak_kib=$(printf '%s\n' "${curl_rss[@]}" | sort -n | tail -1)
echo "machine: $(nproc) cores; download_file and curl each write from one thread"
spread() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f to %.1f", lo / 1000, hi / 1000 }'; }
echo "spread (ms): curl $(spread "${curl_times[@]}"), download_file $(spread "${ours_times[@]}")"
python3 - "$bytes" "$curl_us" "$ours_us" "$peak_kib" "$curl_peak_kib" "$rounds" <<'PY'
import sys
size, curl_us, ours_us, peak, curl_peak, rounds = (int(v) for v in sys.argv[1:])
mib = size / 2**20
curl_rate = mib / (curl_us / 1e6)
ours_rate = mib / (ours_us / 1e6)
ratio = ours_rate / curl_rate
print(f"file: {mib:.0f} MiB over loopback from nginx (sendfile), median of {rounds} interleaved rounds")
print(f"curl -s -o:     {curl_us / 1e3:8.1f} ms  {curl_rate:8.1f} MiB/s  peak RSS {curl_peak / 1024:.1f} MiB")
print(f"download_file:  {ours_us / 1e3:8.1f} ms  {ours_rate:8.1f} MiB/s  peak RSS {peak / 1024:.1f} MiB")
print(f"throughput ratio download_file / curl: {ratio:.3f} (target >= 1.5): {'ok' if ratio >= 1.5 else 'BELOW TARGET'}")
print(f"peak RSS {peak / 1024:.1f} MiB (target < 16 MiB): {'ok' if peak < 16 * 1024 else 'ABOVE TARGET'}")
PY
