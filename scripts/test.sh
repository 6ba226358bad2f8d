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
if [[ -d tests/e2e ]]; then
  run e2e-tests scripts/headless.sh node --test --test-concurrency=1 tests/e2e/
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
