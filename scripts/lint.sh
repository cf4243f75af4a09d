#!/usr/bin/env bash
# The linters of the test command, over the whole tree (tracked files and new
# ones not ignored): ESLint over the TypeScript and JavaScript, clang-format
# (the checked-in .clang-format) over the C and C++. Fails when either finds
# something; `scripts/lint.sh --fix` rewrites what they can fix.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"

fix=0
[ "${1:-}" = "--fix" ] && fix=1
status=0

eslint=tools/lint/node_modules/.bin/eslint
if [ ! -x "$eslint" ]; then
  echo "lint: $eslint is missing; run scripts/install.sh" >&2
  exit 1
fi
if [ $fix -eq 1 ]; then
  "$eslint" -c tools/lint/eslint.config.mjs --fix --quiet . || status=1
else
  "$eslint" -c tools/lint/eslint.config.mjs --quiet . || status=1
fi

if ! command -v clang-format >/dev/null 2>&1; then
  echo "lint: clang-format is missing; run scripts/install.sh" >&2
  exit 1
fi
mapfile -d '' sources < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hh' '*.hpp')
existing=()
for f in "${sources[@]}"; do [ -f "$f" ] && existing+=("$f"); done
if [ ${#existing[@]} -gt 0 ]; then
  if [ $fix -eq 1 ]; then
    clang-format -i "${existing[@]}" || status=1
  else
    clang-format --dry-run --Werror "${existing[@]}" || status=1
  fi
fi
exit $status
