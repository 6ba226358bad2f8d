#!/usr/bin/env bash
# Builds what the benchmarks need (Release, in build-bench/) and runs them all in a throwaway
# desktop session. Not part of the tests: it prints figures and ratios and writes them to
# bench/output/. Options go to bench/run.mjs: --runs N (starts per program, default 5),
# --reps N (page repetitions, default 5), --only coldstart,page,serving, --sizes 1000,10000,
# --base REV (also run the page of git revision REV beside this one).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in node xvfb-run dbus-run-session gnome-keyring-daemon /usr/bin/chromium \
  /usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser; do
  command -v "$tool" >/dev/null || {
    echo "bench: $tool is missing; run scripts/install-deps.sh first" >&2
    exit 1
  }
done

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUVIRA_BENCH=ON >/dev/null
cmake --build build-bench -j2 --target quvira quvira-webkit-run quvira-bench-first-frame \
  quvira-bench-page-serving

exec scripts/headless.sh node bench/run.mjs "$@"
