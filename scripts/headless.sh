#!/usr/bin/env bash
# Runs a command in a throwaway desktop session: its own Xvfb display, a private
# D-Bus session bus, an unlocked gnome-keyring and scratch XDG folders.
# The command's exit status is passed on.
set -euo pipefail

if [[ "${QUVIRA_HEADLESS_INNER:-}" != 1 ]]; then
  export QUVIRA_HEADLESS_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi
unset QUVIRA_HEADLESS_INNER

scratch=$(mktemp -d /tmp/quvira-session.XXXXXX)
export XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache XDG_CONFIG_HOME=$scratch/config
export XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QUVIRA_TEST_KEYRING_PASSWORD=pw

printf '%s' "$QUVIRA_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/keyring.log" 2>&1 &
keyring_pid=$!
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Wait until the Secret Service answers on the bus; without it the secret tests would only
# show confusing failures later.
secret_service_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
waited=0
until secret_service_up; do
  if ((waited >= ${QUVIRA_SECRET_SERVICE_WAIT:-100})) || ! kill -0 "$keyring_pid" 2>/dev/null; then
    echo "headless.sh: the Secret Service (gnome-keyring-daemon) never appeared on the session bus" >&2
    cat "$scratch/keyring.log" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done

status=0
"$@" || status=$?
exit "$status"
