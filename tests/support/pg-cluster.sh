#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for tests.
#   pg-cluster.sh start DIR   creates DIR, starts a cluster on a free loopback port and prints
#                             its URL (postgresql://postgres@127.0.0.1:PORT/quvira), one line
#   pg-cluster.sh stop DIR    stops it and removes DIR
# PostgreSQL refuses to run as root, so the server runs as the postgres user. Trust auth on
# loopback only: the cluster lives for one test run. DIR's parent must be reachable by postgres.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
marker=.quvira-pg-cluster

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

as_postgres() {
  runuser -u postgres -- "$@"
}

start() {
  local dir
  dir=$(realpath -m "$1") # the server runs elsewhere: its socket folder must be absolute
  if [[ "$dir" =~ [[:space:]] ]]; then
    echo "pg-cluster: $dir contains white space" >&2
    exit 1
  fi
  if [[ -e "$dir" ]]; then
    echo "pg-cluster: $dir already exists" >&2
    exit 1
  fi
  mkdir -p "$dir"
  touch "$dir/$marker"
  chown postgres:postgres "$dir"
  chmod 700 "$dir"
  if ! as_postgres test -w "$dir"; then
    echo "pg-cluster: the postgres user cannot reach $dir (pick a folder under /tmp)" >&2
    rm -rf "$dir"
    exit 1
  fi

  if ! as_postgres "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-sync \
    >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    exit 1
  fi

  # A random port; another one when it turns out to be taken (bounded).
  local port attempt
  for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    if ss -Hltn "sport = :$port" | grep -q .; then
      continue
    fi
    if as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1" >/dev/null 2>&1; then
      as_postgres "$bin/createdb" -h "$dir" -p "$port" -U postgres quvira >&2
      echo "postgresql://postgres@127.0.0.1:$port/quvira"
      return 0
    fi
    echo "pg-cluster: start on port $port failed (attempt $attempt)" >&2
  done
  cat "$dir/server.log" >&2 || true
  exit 1
}

stop() {
  local dir
  dir=$(realpath -m "$1")
  if [[ ! -e "$dir/$marker" ]]; then
    echo "pg-cluster: $dir is not a test cluster folder" >&2
    exit 1
  fi
  if [[ -f "$dir/data/postmaster.pid" ]]; then
    as_postgres "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

[[ $# -eq 2 ]] || usage
case "$1" in
start) start "$2" ;;
stop) stop "$2" ;;
*) usage ;;
esac
