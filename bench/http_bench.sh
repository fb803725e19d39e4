#!/bin/bash
# Measures the HTTP server layer against nginx on loopback: requests/s and p99 latency for a GIF
# and for a ten-tag template, and the bench server's resident memory when idle; then the real
# agent, from a private copy of the staged agent directory, on its own paths: a picture of its
# page directory (/QDX/OK.GIF) and the main page (/QDX?LANG=EN), against nginx serving the same
# picture.
# Usage: bench/http_bench.sh [BUILD_DIR]   (default: build; needs wrk and nginx:
#        scripts/install-deps.sh bench)
# Environment: BENCH_DURATION (10s), BENCH_CONNECTIONS (16), BENCH_ROUNDS (1).
# Goals: GIF >= 80 % of nginx (bench server and real agent), template >= 60 % of nginx's GIF
# figure, idle RSS < 10 MB.
set -euo pipefail

build_dir=${1:-build}
server_bin=$build_dir/bench/http_bench_server
staged_agent=$build_dir/agent
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-16}
[ -x "$server_bin" ] || { echo "missing $server_bin: build target http_bench_server" >&2; exit 1; }
[ -x "$staged_agent/nvkqdxag" ] || { echo "missing $staged_agent/nvkqdxag: build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/http-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
server_pid=
nginx_pid=
agent_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The document tree: a 2 KiB GIF (at the top for nginx and the static path, under QDX for the
# extension) and a small page with ten tags.
docs=$work/docs
mkdir -p "$docs/QDX" "$docs/.templates/QDX" "$work/nginx"
{ printf 'GIF89a'; head -c 2042 /dev/urandom; } >"$docs/nvkdiag.gif"
cp "$docs/nvkdiag.gif" "$docs/QDX/nvkdiag.gif"
# The real agent's picture, served by nginx beside it.
cp "$staged_agent/html/QDX/OK.GIF" "$docs/OK.GIF"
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

# CPU time (ticks) used so far by the given processes, threads included.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

# Runs wrk on URL and prints "requests/s p99-in-ms server-CPU-us-per-request"; the CPU figure
# (of the serving PIDS) depends less on what else the machine runs than the rate does.
measure() {  # url pids...
  local url=$1 out before after
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$url")
  after=$(cpu_ticks "$@")
  local rps p99 requests errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  [ -n "$errors" ] && echo "  ($url: $errors)" >&2
  awk -v r="$rps" -v p="$p99" -v n="$requests" -v t=$(((after - before) * tick_us)) \
    'BEGIN { printf "%s %s %.1f\n", r, p, (n > 0 ? t / n : 0) }'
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

# The real agent, from a copy of the staged agent directory with a system root of its own, as
# scripts/run.sh starts it (not as a service, whatever the caller's environment says).
cp -a "$staged_agent" "$work/agent"
mkdir -p "$work/root"
env -u NOTIFY_SOCKET -u INVOCATION_ID NVKQDX_SYSTEM_ROOT="$work/root" NVKQDX_LISTEN=127.0.0.1:0 \
  "$work/agent/nvkqdxag" </dev/null >/dev/null 2>"$work/agent.err" &
agent_pid=$!
agent_port=
for _ in $(seq 100); do
  agent_port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9][0-9]*\)/.*|\1|p' "$work/agent.err" | head -1)
  [ -n "$agent_port" ] && break
  sleep 0.1
done
[ -n "$agent_port" ] || { echo "the agent did not start:" >&2; cat "$work/agent.err" >&2; exit 1; }
for path in /QDX/OK.GIF '/QDX?LANG=EN'; do
  curl -fsS -o /dev/null "http://127.0.0.1:$agent_port$path" || { echo "the agent does not serve $path" >&2; exit 1; }
done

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

# With BENCH_ROUNDS > 1 the runs alternate and each target keeps its best round, which evens
# out load from other processes on a shared machine.
nginx_rps=0 gif_rps=0 static_rps=0 page_rps=0 nginxok_rps=0 agentgif_rps=0 agentpage_rps=0
nginx_p99=- gif_p99=- static_p99=- page_p99=- nginxok_p99=- agentgif_p99=- agentpage_p99=-
nginx_cpu=- gif_cpu=- static_cpu=- page_cpu=- nginxok_cpu=- agentgif_cpu=- agentpage_cpu=-
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
keep_best() {  # name url pids...
  local name=$1 url=$2 rps p99 cpu best
  shift 2
  read -r rps p99 cpu < <(measure "$url" "$@")
  best=${name}_rps
  if awk -v a="$rps" -v b="${!best}" 'BEGIN { exit !(a > b) }'; then
    printf -v "${name}_rps" '%s' "$rps"
    printf -v "${name}_p99" '%s' "$p99"
    printf -v "${name}_cpu" '%s' "$cpu"
  fi
}
for _ in $(seq "${BENCH_ROUNDS:-1}"); do
  # shellcheck disable=SC2086
  keep_best nginx "http://127.0.0.1:$nginx_port/nvkdiag.gif" $nginx_pids
  keep_best gif "http://127.0.0.1:$port/QDX/nvkdiag.gif" "$server_pid"
  keep_best static "http://127.0.0.1:$port/nvkdiag.gif" "$server_pid"
  keep_best page "http://127.0.0.1:$port/QDX/page.htm" "$server_pid"
  # shellcheck disable=SC2086
  keep_best nginxok "http://127.0.0.1:$nginx_port/OK.GIF" $nginx_pids
  keep_best agentgif "http://127.0.0.1:$agent_port/QDX/OK.GIF" "$agent_pid"
  keep_best agentpage "http://127.0.0.1:$agent_port/QDX?LANG=EN" "$agent_pid"
done
loaded_rss=$(rss_kb "$server_pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f", 100 * a / b; else print "n/a" }'; }

echo "wrk -t2 -c$connections -d$duration --latency, loopback, best of ${BENCH_ROUNDS:-1} round(s)"
row() { printf '%-34s %12s %10s %8s %14s\n' "$@"; }
row "target" "requests/s" "p99 ms" "vs nginx" "CPU us/request"
row "nginx GIF" "$nginx_rps" "$nginx_p99" "100%" "$nginx_cpu"
row "ours GIF via /QDX (code 2000)" "$gif_rps" "$gif_p99" "$(ratio "$gif_rps" "$nginx_rps")%" "$gif_cpu"
row "ours GIF as static file" "$static_rps" "$static_p99" "$(ratio "$static_rps" "$nginx_rps")%" "$static_cpu"
row "ours 10-tag template (code 2001)" "$page_rps" "$page_p99" "$(ratio "$page_rps" "$nginx_rps")%" "$page_cpu"
echo "the real agent (a copy of $staged_agent):"
row "nginx OK.GIF" "$nginxok_rps" "$nginxok_p99" "100%" "$nginxok_cpu"
row "agent /QDX/OK.GIF" "$agentgif_rps" "$agentgif_p99" "$(ratio "$agentgif_rps" "$nginxok_rps")%" "$agentgif_cpu"
row "agent main page /QDX?LANG=EN" "$agentpage_rps" "$agentpage_p99" "$(ratio "$agentpage_rps" "$nginxok_rps")%" "$agentpage_cpu"
echo "bench server VmRSS: idle ${idle_rss} kB, after the runs ${loaded_rss} kB"
echo "goals: GIF >= 80% of nginx (bench server and agent), template >= 60%, idle RSS < 10240 kB"
