# Sourced by the benchmark scripts that fetch from nginx on loopback, from the
# repository's root: the release build they measure (bench/lib/build.sh), their
# work folder, and nginx (bench/lib/nginx.sh), which go away with the script.
#   bench_work NAME             sets work to a fresh folder kestro-bench-NAME.*
#                               under BENCH_TMP (else TMPDIR, else /tmp) that
#                               nginx can read; on exit nginx is stopped and
#                               the folder removed
#   wait_for_url URL [CURL OPTION...]
#                               returns once URL answers (or after about 5 s)
source bench/lib/build.sh
source bench/lib/nginx.sh

bench_cleanup() {
  stop_nginx
  rm -rf "$work"
}

bench_work() {
  work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kestro-bench-$1.XXXXXX")
  trap bench_cleanup EXIT
  chmod 755 "$work"
}

wait_for_url() {
  local url=$1; shift
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "$@" "$url"; then return 0; fi
    sleep 0.05
  done
}
