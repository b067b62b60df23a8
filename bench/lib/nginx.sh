# Sourced by the benchmark scripts that fetch from nginx on loopback.
#   free_port                   prints a free TCP port of 127.0.0.1
#   start_nginx WORK PORT ROOT TYPE [LINES]
#                               nginx in the background (files below WORK/nginx) serving
#                               ROOT on 127.0.0.1:PORT with sendfile, TYPE as the default
#                               content type and LINES added to the server block; sets
#                               nginx_pid
#   stop_nginx                  ends it (for the script's EXIT trap)
nginx_pid=""

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_nginx() {
  local work=$1 port=$2 root=$3 type=$4 lines=${5:-}
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type $type;
  server {
    listen 127.0.0.1:$port;
    root $root;
$lines
  }
}
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/stderr.log" &
  nginx_pid=$!
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
}
