#!/usr/bin/env bash
# Formatting and lint checks; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' | sort -u)
if ((${#cxx[@]})); then
  clang-format --dry-run --Werror "${cxx[@]}"
fi

# The core stays plain C++: no GTK, WebKit or libsecret header may reach src/core.
platform_includes='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](gtk|gdk|gsk|webkit|jsc|libsoup|libsecret)[-/0-9.]*/'
if grep -rnE "$platform_includes" src/core; then
  echo "lint: src/core includes platform headers (above); that code belongs in src/host" >&2
  exit 1
fi

# Shell scripts; the server folders keep their own checks.
mapfile -t shells < <(git ls-files --cached --others --exclude-standard -- '*.sh' .ci/run |
  grep -vE '^(server|tests/server|tests/contract)/' | sort -u)
if ((${#shells[@]})); then
  shellcheck "${shells[@]}"
fi

# clang-tidy (checks in .clang-tidy) on the host's sources, with the compile database of a
# configure-only build folder: nothing there needs a build step first.
cmake -S . -B build-lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
run-clang-tidy -quiet -p build-lint -j "${QUVIRA_LINT_JOBS:-2}" '/(src|tools)/.*\.cpp$' >build-lint/clang-tidy.log 2>&1 ||
  {
    grep -E 'error:|warning:' build-lint/clang-tidy.log >&2 || cat build-lint/clang-tidy.log >&2
    echo "lint: clang-tidy found problems (above)" >&2
    exit 1
  }

npx --no-install prettier --check --log-level warn .
npx --no-install eslint --max-warnings 0 .
echo "lint: clean"
