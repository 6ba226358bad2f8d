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

npx --no-install prettier --check --log-level warn .
npx --no-install eslint --max-warnings 0 .
echo "lint: clean"
