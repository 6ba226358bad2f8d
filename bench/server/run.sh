#!/usr/bin/env bash
# Load figures for quvira-server against the goals, in one run. Not a test: it prints a table
# and writes it to bench/output/server-report.txt. Loopback only, bounded durations.
#   QUVIRA_SERVER_BINARY  the server (default build-bench/quvira-server, else build/quvira-server)
#   BENCH_SECONDS         seconds per load phase (default 5)
# Uses wrk and Debian's nginx (scripts/install-deps.sh). Without wrk, a Node closed-loop client
# stands in and the report says so; without nginx, the static-file ratio is left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

seconds=${BENCH_SECONDS:-5}
binary=${QUVIRA_SERVER_BINARY:-}
if [[ -z "$binary" ]]; then
  binary=build-bench/quvira-server
  [[ -x "$binary" ]] || binary=build/quvira-server
fi
[[ -x "$binary" ]] || {
  echo "bench: no server binary at $binary (set QUVIRA_SERVER_BINARY)" >&2
  exit 1
}
binary=$(realpath "$binary")

host=127.0.0.2
nginx_host=127.0.0.3
# The server caps connections per address, so idle sockets come from several addresses.
idle_sources=127.0.0.10,127.0.0.11,127.0.0.12,127.0.0.13,127.0.0.14,127.0.0.15,127.0.0.16,127.0.0.17
client=(node "$root/bench/server/client.mjs")
have_wrk=$(command -v wrk || true)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || nginx_bin=

scratch=$(mktemp -d /tmp/quvira-bench-server.XXXXXX)
chmod 755 "$scratch" # the PostgreSQL cluster below runs as postgres
started_pids=()
pg_dir=

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$pg_dir" ]]; then
    tests/support/pg-cluster.sh stop "$pg_dir" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  local port
  while :; do
    port=$((30000 + RANDOM % 20000))
    [[ $port == 8787 || $port == 18787 ]] && continue
    ss -Hltn "sport = :$port" | grep -q . || break
  done
  echo "$port"
}

wait_http() {
  local url=$1
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: $url did not answer" >&2
  return 1
}

rss_kb() { # rss_kb PID [FIELD]: VmRSS by default; RssAnon leaves out shared library pages
  awk -v f="${2:-VmRSS}:" '$1 == f { print $2 }' "/proc/$1/status"
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Runs one closed-loop load (wrk, or the Node stand-in) and prints its "WRK ..." line.
# load URL PATH KIND [TOKEN_FILE [IDS_FILE]]
load() {
  local url=$1 path=$2 kind=$3 token_file=${4:-} ids_file=${5:-}
  if [[ -n "$have_wrk" ]]; then
    local args=(-t2 -c64 "-d${seconds}s" --latency -H 'Content-Type: application/json')
    [[ -n "$token_file" ]] && args+=(-H "Authorization: Bearer $(cat "$token_file")")
    if [[ $kind == writes ]]; then
      wrk "${args[@]}" -s bench/server/writes.lua "$url/" -- "$ids_file" | grep '^WRK '
    else
      wrk "${args[@]}" -s bench/server/get.lua "$url$path" | grep '^WRK '
    fi
  else
    local args=(--url "$url" --path "$path" --kind "$kind" --connections 64 --duration "$seconds")
    [[ -n "$token_file" ]] && args+=(--token-file "$token_file")
    [[ -n "$ids_file" ]] && args+=(--ids-file "$ids_file")
    "${client[@]}" load "${args[@]}"
  fi
}

field() { # field LINE NAME: a value from a "WRK key=value" line
  tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'
}
per_second() { awk -v r="$(field "$1" requests)" -v e="$(field "$1" status_errors)" \
  -v d="$(field "$1" duration_us)" 'BEGIN { printf "%.0f", (r - e) / (d / 1e6) }'; }
p99_ms() { awk -v p="$(field "$1" p99_us)" 'BEGIN { printf "%.1f", p / 1000 }'; }
jq_field() { node -e 'const v = JSON.parse(process.argv[1])[process.argv[2]]; console.log(v)' "$1" "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { # verdict VALUE OP GOAL
  awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {
    ok = (op == ">=") ? (v >= g) : (v <= g); print ok ? "met" : "MISSED" }'
}

report=()
row() { report+=("$(printf '%-46s %12s %14s  %s' "$1" "$2" "$3" "$4")"); }

start_server() { # start_server NAME [--database URL]: sets server_pid, server_url
  local name=$1
  shift
  local port
  port=$(free_port)
  mkdir -p "$scratch/$name"
  "$binary" --listen "$host:$port" --data "$scratch/$name" "$@" 2>"$scratch/$name.log" &
  server_pid=$!
  started_pids+=("$server_pid")
  server_url="http://$host:$port"
  wait_http "$server_url/api/health"
}

echo "bench: $(uptime)"
load_before=$(uptime | sed 's/.*load average: //')

# --- SQLite server: idle RSS, reads, writes, idle connections, sign-ins -------------------------
start_server sqlite
sleep 1
rss_idle_fresh=$(rss_kb "$server_pid")
anon_idle_fresh=$(rss_kb "$server_pid" RssAnon)

echo "bench: seeding 1,000 to-dos" >&2
"${client[@]}" seed --url "$server_url" --user bench_reads --password bench-password-1 \
  --count 1000 --token-file "$scratch/reads.token" >/dev/null
"${client[@]}" save --url "$server_url" --path /api/todos --token-file "$scratch/reads.token" \
  --out "$scratch/todos.json" >"$scratch/saved.json"
body_bytes=$(jq_field "$(cat "$scratch/saved.json")" bytes)

echo "bench: GET /api/todos, 64 connections, ${seconds}s" >&2
get_server=$(load "$server_url" /api/todos get "$scratch/reads.token")

get_nginx=
if [[ -n "$nginx_bin" ]]; then
  nginx_port=$(free_port)
  mkdir -p "$scratch/nginx/www/api" "$scratch/nginx/tmp"
  cp "$scratch/todos.json" "$scratch/nginx/www/api/todos"
  cat >"$scratch/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
daemon off;
events { worker_connections 2048; }
http {
  access_log $scratch/nginx/access.log;
  client_body_temp_path $scratch/nginx/tmp/body;
  proxy_temp_path $scratch/nginx/tmp/proxy;
  fastcgi_temp_path $scratch/nginx/tmp/fastcgi;
  uwsgi_temp_path $scratch/nginx/tmp/uwsgi;
  scgi_temp_path $scratch/nginx/tmp/scgi;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen $nginx_host:$nginx_port;
    root $scratch/nginx/www;
  }
}
CONF
  "$nginx_bin" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -e "$scratch/nginx/error.log" &
  started_pids+=("$!")
  wait_http "http://$nginx_host:$nginx_port/api/todos"
  cmp -s <(curl -fsS "http://$nginx_host:$nginx_port/api/todos") "$scratch/todos.json" || {
    echo "bench: nginx does not serve the saved body" >&2
    exit 1
  }
  echo "bench: the same bytes from nginx, 64 connections, ${seconds}s" >&2
  get_nginx=$(load "http://$nginx_host:$nginx_port" /api/todos get)
fi

echo "bench: writes on SQLite" >&2
"${client[@]}" seed --url "$server_url" --user bench_writes --password bench-password-1 \
  --count 200 --token-file "$scratch/writes.token" --ids-file "$scratch/writes.ids" >/dev/null
writes_sqlite=$(load "$server_url" / writes "$scratch/writes.token" "$scratch/writes.ids")

sleep 1
rss_idle_after=$(rss_kb "$server_pid")
anon_idle_after=$(rss_kb "$server_pid" RssAnon)

echo "bench: 1,000 idle keep-alive connections" >&2
hold=$((seconds + 6))
"${client[@]}" idle --url "$server_url" --count 1000 --sources "$idle_sources" --hold "$hold" \
  >"$scratch/idle.out" &
idle_pid=$!
started_pids+=("$idle_pid")
for _ in $(seq 1 300); do
  grep -q ready "$scratch/idle.out" && break
  sleep 0.1
done
grep -q ready "$scratch/idle.out" || {
  echo "bench: the idle connections did not open" >&2
  exit 1
}
idle_probe=$("${client[@]}" probe --url "$server_url" --duration "$seconds")
rss_with_idle=$(rss_kb "$server_pid")
wait "$idle_pid"
idle_open=$(jq_field "$(tail -n1 "$scratch/idle.out")" still_open)

echo "bench: sign-ins, 4 clients, while a health probe runs" >&2
"${client[@]}" probe --url "$server_url" --duration "$seconds" >"$scratch/signin-probe.json" &
probe_pid=$!
started_pids+=("$probe_pid")
signins=$("${client[@]}" signins --url "$server_url" --user bench_reads \
  --password bench-password-1 --connections 4 --duration "$seconds")
wait "$probe_pid"
signin_probe=$(cat "$scratch/signin-probe.json")

kill "$server_pid"
wait "$server_pid" || true

# --- PostgreSQL server: writes ---------------------------------------------------------------------
writes_pg=
pg_dir="$scratch/pg"
if pg_url=$(tests/support/pg-cluster.sh start "$pg_dir"); then
  start_server pg --database "$pg_url"
  echo "bench: writes on PostgreSQL" >&2
  "${client[@]}" seed --url "$server_url" --user bench_writes --password bench-password-1 \
    --count 200 --token-file "$scratch/pg-writes.token" --ids-file "$scratch/pg-writes.ids" >/dev/null
  writes_pg=$(load "$server_url" / writes "$scratch/pg-writes.token" "$scratch/pg-writes.ids")
  kill "$server_pid"
  wait "$server_pid" || true
else
  echo "bench: no PostgreSQL cluster; the PostgreSQL row is left out" >&2
  pg_dir=
fi

# --- The table -------------------------------------------------------------------------------------
tool="wrk -t2 -c64 -d${seconds}s"
[[ -n "$have_wrk" ]] || tool="Node closed-loop client, 64 connections, ${seconds}s (wrk missing)"
rps_server=$(per_second "$get_server")
p99_server=$(p99_ms "$get_server")

row "figure" "measured" "goal" "verdict"
row "GET /api/todos (1,000 to-dos, $body_bytes B) req/s" "$rps_server" "" ""
row "GET /api/todos p99 ms" "$p99_server" "" ""
if [[ -n "$get_nginx" ]]; then
  rps_nginx=$(per_second "$get_nginx")
  p99_nginx=$(p99_ms "$get_nginx")
  rps_ratio=$(ratio "$rps_server" "$rps_nginx")
  p99_ratio=$(ratio "$p99_server" "$p99_nginx")
  row "nginx, same bytes, req/s" "$rps_nginx" "" ""
  row "nginx, same bytes, p99 ms" "$p99_nginx" "" ""
  row "req/s ratio server/nginx" "$rps_ratio" ">= 0.5" "$(verdict "$rps_ratio" '>=' 0.5)"
  row "p99 ratio server/nginx" "$p99_ratio" "<= 2" "$(verdict "$p99_ratio" '<=' 2)"
else
  row "nginx comparison" "not run" "" "nginx missing"
fi
for engine in sqlite pg; do
  line=$writes_sqlite
  label=SQLite
  if [[ $engine == pg ]]; then
    line=$writes_pg
    label=PostgreSQL
  fi
  if [[ -z "$line" ]]; then
    row "writes $label" "not run" "" ""
    continue
  fi
  w=$(per_second "$line")
  p=$(p99_ms "$line")
  row "writes $label, acknowledged/s (POST+PATCH)" "$w" ">= 1000" "$(verdict "$w" '>=' 1000)"
  row "writes $label p99 ms" "$p" "<= 50" "$(verdict "$p" '<=' 50)"
  row "writes $label refused or failed" \
    "$(($(field "$line" status_errors) + $(field "$line" socket_errors)))" "" ""
done
idle_p99=$(jq_field "$idle_probe" p99_ms)
row "health p99 ms with 1,000 idle connections" "$idle_p99" "<= 100" "$(verdict "$idle_p99" '<=' 100)"
row "idle connections still open at the end" "$idle_open/1000" "" ""
rss_with_mb=$(mb "$rss_with_idle")
rss_fresh_mb=$(mb "$rss_idle_fresh")
rss_after_mb=$(mb "$rss_idle_after")
row "RSS MB with 1,000 idle connections" "$rss_with_mb" "<= 64" "$(verdict "$rss_with_mb" '<=' 64)"
row "RSS MB idle, just started" "$rss_fresh_mb" "<= 16" "$(verdict "$rss_fresh_mb" '<=' 16)"
row "RSS MB idle, after the reads and writes" "$rss_after_mb" "<= 16" "$(verdict "$rss_after_mb" '<=' 16)"
row "  of which anonymous (RssAnon), just started" "$(mb "$anon_idle_fresh")" "" ""
row "  of which anonymous, after the reads and writes" "$(mb "$anon_idle_after")" "" ""
signin_rate=$(jq_field "$signins" per_second)
signin_health=$(jq_field "$signin_probe" p99_ms)
row "sign-ins/s, 4 clients" "$signin_rate" ">= 20" "$(verdict "$signin_rate" '>=' 20)"
row "sign-in p99 ms" "$(jq_field "$signins" p99_ms)" "" ""
row "health p99 ms during sign-ins" "$signin_health" "<= 100" "$(verdict "$signin_health" '<=' 100)"
row "health max ms during sign-ins" "$(jq_field "$signin_probe" max_ms)" "" ""

mkdir -p bench/output
{
  echo "quvira-server load figures, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
  echo "load average before: $load_before; after: $(uptime | sed 's/.*load average: //')"
  echo "client: $tool; server: $binary"
  echo
  printf '%s\n' "${report[@]}"
  echo
  echo "raw:"
  echo "  get server: $get_server"
  echo "  get nginx:  ${get_nginx:-none}"
  echo "  writes SQLite: $writes_sqlite"
  echo "  writes PostgreSQL: ${writes_pg:-none}"
  echo "  health with idle connections: $idle_probe"
  echo "  sign-ins: $signins"
  echo "  health during sign-ins: $signin_probe"
} | tee bench/output/server-report.txt
