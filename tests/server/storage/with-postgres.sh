#!/usr/bin/env bash
# Runs a command with QUVIRA_TEST_DATABASE_URL pointing at a throwaway PostgreSQL cluster, and
# removes the cluster afterwards, whether the command passed or not.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cluster_script="$here/../../support/pg-cluster.sh"
# Directly under /tmp: the postgres user must reach the folder.
dir=$(mktemp -u /tmp/quvira-storage-pg.XXXXXXXX)
trap '"$cluster_script" stop "$dir" || true' EXIT
QUVIRA_TEST_DATABASE_URL=$("$cluster_script" start "$dir")
export QUVIRA_TEST_DATABASE_URL
"$@"
