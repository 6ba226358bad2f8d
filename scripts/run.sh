#!/usr/bin/env bash
# Installs what is needed, builds Quvira and its server, starts the local server (unless one
# already answers on the default address) and then the app; stops the server it started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

health=http://localhost:40400/api/health
server_pid=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

if ! curl -fsS --max-time 2 "$health" >/dev/null 2>&1; then
  # Data in the XDG data home (quvira-server's default); its log next to it.
  data_home=${XDG_DATA_HOME:-$HOME/.local/share}
  mkdir -p "$data_home/quvira-server"
  ./build/quvira-server 2>>"$data_home/quvira-server/server.log" &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -fsS --max-time 1 "$health" >/dev/null 2>&1 && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "quvira-server did not start; see $data_home/quvira-server/server.log" >&2
      server_pid=
      exit 1
    fi
    sleep 0.1
  done
fi

./build/quvira
