# Sourced by the benchmark scripts that serve a release folder with kestro-release.
#   release_service_work NAME                 sets work to a fresh folder kestro-bench-NAME.*
#                                             under BENCH_TMP (else TMPDIR, else /tmp); on
#                                             exit the service is stopped and the folder removed
#   start_release_service TOOL DIR PORT LOG   serves DIR on 127.0.0.1:PORT in the
#                                             background (its pid in server_pid),
#                                             logging requests to LOG; returns once
#                                             it answers
#   served LOG DIR FROM_LINE                  "bytes files": what the service
#                                             answered with 200 since that log line
server_pid=""
release_service_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

release_service_work() {
  work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/kestro-bench-$1.XXXXXX")
  trap release_service_cleanup EXIT
}

start_release_service() {
  "$1" serve --dir "$2" --port "$3" >"$4" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$3/api/channels/ordune/latest"; then return 0; fi
    sleep 0.05
  done
}

served() {
  tail -n +"$(( $3 + 1 ))" "$1" | awk '$1 == "GET" && $3 == 200 {print $2}' |
    while read -r path; do stat -c %s "$2$path"; done | awk '{s += $1; n++} END {print s + 0, n + 0}'
}
