#!/usr/bin/env bash
# Installs, builds and runs every test layer: host (ctest), the linters, the type check, TypeScript and
# service (Vitest), a bounded fuzzing run of the host's readers of outside input, and the end-to-end
# scenarios of the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh
export PATH="$PWD/node_modules/.bin:$PATH"

status=0
echo "== host tests (ctest)"
# The GTK suite needs a display; xvfb-run gives each ctest run its own.
xvfb-run -a ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
echo "== lint (ESLint, clang-format)"
bash scripts/lint.sh || status=1
echo "== type check (tsc)"
tsc --noEmit -p . || status=1
echo "== TypeScript and service tests (vitest, property tests with a fixed number of runs included)"
vitest run || status=1
echo "== fuzzing the host's readers of outside input (libFuzzer, ${TQ_FUZZ_SECONDS:-60} s each)"
bash scripts/fuzz.sh || status=1
if [ -f scripts/e2e.sh ]; then
  echo "== end-to-end tests"
  bash scripts/e2e.sh || status=1
fi
exit $status
