#!/usr/bin/env bash
# Runs every test headless: lint, the build with warnings as errors, the unit and
# component tests (ctest), the page tests in real browsers and the end-to-end tests.
# Each suite runs even when an earlier one failed; the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

bash scripts/install-deps.sh || exit 1

failed=()
run() {
  local name=$1
  shift
  echo "==== $name"
  if "$@"; then echo "==== $name: ok"; else
    echo "==== $name: FAILED"
    failed+=("$name")
  fi
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUVIRA_WERROR=ON &&
    cmake --build build -j"$(nproc)"
}

mkdir -p test-output
run lint bash scripts/lint.sh
run build build
if [[ " ${failed[*]} " != *" build "* ]]; then
  run ctest scripts/headless.sh ctest --test-dir build --output-on-failure
fi
run page-tests scripts/headless.sh node --test --test-concurrency=1 tests/page/
# The contract suite keeps the test double and quvira-server in agreement; with the server
# built it runs against the double, SQLite and PostgreSQL (one throwaway cluster), together
# with the server's security, durability and page tests.
server_tests() {
  local status=0 scratch url
  QUVIRA_CONTRACT_TARGET=double node --test --test-concurrency=1 tests/contract/ || status=1
  QUVIRA_CONTRACT_TARGET=sqlite scripts/headless.sh node --test --test-concurrency=1 tests/contract/ ||
    status=1
  scratch=$(mktemp -d) && chmod 755 "$scratch" || return 1
  if url=$(bash tests/support/pg-cluster.sh start "$scratch/cluster"); then
    QUVIRA_CONTRACT_TARGET=postgres QUVIRA_TEST_DATABASE_URL=$url \
      node --test --test-concurrency=1 tests/contract/ || status=1
  else
    status=1
  fi
  bash tests/support/pg-cluster.sh stop "$scratch/cluster" || status=1
  rm -rf "$scratch"
  return "$status"
}
if [[ -x build/quvira-server ]]; then
  run server-tests server_tests
else
  run contract-double env QUVIRA_CONTRACT_TARGET=double node --test --test-concurrency=1 tests/contract/
fi
# The server's own tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# routes' fuzz target for a bounded time.
sanitized() {
  # GCC warns falsely inside the standard library under the sanitizers: no -Werror here.
  cmake -S . -B build-asan -DQUVIRA_DESKTOP=OFF -DQUVIRA_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug &&
    cmake --build build-asan -j"$(nproc)" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure
}
fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUVIRA_FUZZ=ON -DQUVIRA_DESKTOP=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build-fuzz -j"$(nproc)" &&
    rm -rf build-fuzz/corpus && cp -r tests/server/fuzz/corpus build-fuzz/corpus &&
    build-fuzz/quvira-api-fuzz -max_total_time="${QUVIRA_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
      -print_final_stats=1 build-fuzz/corpus
}
run server-sanitizers sanitized
run server-fuzz fuzz
if [[ -d tests/e2e ]]; then
  run e2e-tests scripts/headless.sh node --test --test-concurrency=1 tests/e2e/
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
