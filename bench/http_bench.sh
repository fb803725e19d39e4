#!/bin/bash
# Measures the HTTP server layer against nginx on loopback: requests/s and p99 latency for a GIF
# and for a ten-tag template, and the bench server's resident memory when idle.
# Usage: bench/http_bench.sh [BUILD_DIR]   (default: build; needs wrk and nginx)
# Goals: GIF >= 80 % of nginx, template >= 60 % of nginx's GIF figure, idle RSS < 10 MB.
set -euo pipefail

build_dir=${1:-build}
server_bin=$build_dir/bench/http_bench_server
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-16}
[ -x "$server_bin" ] || { echo "missing $server_bin: build target http_bench_server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/http-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The document tree: a 2 KiB GIF (at the top for nginx and the static path, under QDX for the
# extension) and a small page with ten tags.
docs=$work/docs
mkdir -p "$docs/QDX" "$docs/.templates/QDX" "$work/nginx"
{ printf 'GIF89a'; head -c 2042 /dev/urandom; } >"$docs/nvkdiag.gif"
cp "$docs/nvkdiag.gif" "$docs/QDX/nvkdiag.gif"
{
  printf '<html><head><title>Bench</title></head><body>\n<table border=0 width="100%%">\n'
  for i in 0 1 2 3 4 5 6 7 8 9; do
    printf '<tr><td>Row %d, some fixed text around the tag</td><!.Tag%d></tr>\n' "$i" "$i"
  done
  printf '</table>\n</body></html>\n'
} >"$docs/.templates/QDX/page.htm"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Runs wrk and prints "requests/s p99-in-ms".
measure() {
  local out
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  [ -n "$errors" ] && echo "  ($1: $errors)" >&2
  echo "$rps $p99"
}

# Our server.
NVKQDX_LISTEN=127.0.0.1:0 "$server_bin" "$docs" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "the bench server did not start" >&2; exit 1; }
curl -fsS -o /dev/null "http://127.0.0.1:$port/QDX/nvkdiag.gif" 2>/dev/null || true
sleep 0.5
idle_rss=$(rss_kb "$server_pid")

# nginx, foreground, with a temporary configuration serving the same GIF.
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types { image/gif gif; text/html htm; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $docs;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>/dev/null &
nginx_pid=$!
for _ in $(seq 50); do curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/nvkdiag.gif" 2>/dev/null && break; sleep 0.1; done

read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/nvkdiag.gif")
read -r gif_rps gif_p99 < <(measure "http://127.0.0.1:$port/QDX/nvkdiag.gif")
read -r static_rps static_p99 < <(measure "http://127.0.0.1:$port/nvkdiag.gif")
read -r page_rps page_p99 < <(measure "http://127.0.0.1:$port/QDX/page.htm")
loaded_rss=$(rss_kb "$server_pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f", 100 * a / b; else print "n/a" }'; }

echo "wrk -t2 -c$connections -d$duration --latency, loopback"
printf '%-34s %12s %10s %8s\n' "target" "requests/s" "p99 ms" "vs nginx"
printf '%-34s %12s %10s %8s\n' "nginx GIF" "$nginx_rps" "$nginx_p99" "100%"
printf '%-34s %12s %10s %8s\n' "ours GIF via /QDX (code 2000)" "$gif_rps" "$gif_p99" "$(ratio "$gif_rps" "$nginx_rps")%"
printf '%-34s %12s %10s %8s\n' "ours GIF as static file" "$static_rps" "$static_p99" "$(ratio "$static_rps" "$nginx_rps")%"
printf '%-34s %12s %10s %8s\n' "ours 10-tag template (code 2001)" "$page_rps" "$page_p99" "$(ratio "$page_rps" "$nginx_rps")%"
echo "bench server VmRSS: idle ${idle_rss} kB, after the runs ${loaded_rss} kB"
echo "goals: GIF >= 80% of nginx, template >= 60%, idle RSS < 10240 kB"
