#!/bin/sh
# Runs the end-to-end tests: the real program under Xvfb, driven through
# WebKitWebDriver. Each test file starts its own X server, HOME and driver.
# Needs a finished build (build/desktop/tovrin; override with TQ_TOVRIN_BIN).
#
#   scripts/e2e.sh            all end-to-end tests
#   scripts/e2e.sh FILE...    only these test files
set -eu
cd "$(dirname "$0")/.."
PATH="$PWD/node_modules/.bin:$PATH"
export PATH

missing=""
for tool in Xvfb WebKitWebDriver xdotool cc pkg-config; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "e2e: missing tools:$missing (Debian packages xvfb webkit2gtk-driver xdotool gcc pkg-config)" >&2
  exit 1
fi
bin="${TQ_TOVRIN_BIN:-build/desktop/tovrin}"
if [ ! -x "$bin" ]; then
  echo "e2e: $bin not found; build the program first" >&2
  exit 1
fi

if [ "$#" -gt 0 ]; then
  exec node --test --test-concurrency=1 "$@"
fi
exec node --test --test-concurrency=1 tests/e2e/*.test.mjs
