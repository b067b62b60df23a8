# Sourced by the benchmark scripts that serve a release folder with kestro-release.
#   start_release_service TOOL DIR PORT LOG   serves DIR on 127.0.0.1:PORT in the
#                                             background (its pid in server_pid),
#                                             logging requests to LOG; returns once
#                                             it answers
#   served LOG DIR FROM_LINE                  "bytes files": what the service
#                                             answered with 200 since that log line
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
