#!/usr/bin/env bash
# Formatting and lint checks; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' | sort -u)
if ((${#cxx[@]})); then
  clang-format --dry-run --Werror "${cxx[@]}"
fi
npx --no-install prettier --check --log-level warn .
npx --no-install eslint --max-warnings 0 .
echo "lint: clean"
