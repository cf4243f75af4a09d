#!/usr/bin/env bash
# Builds the web client, the app frame scripts, the tools and the native host
# (which embeds the web client and the app frame scripts).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"

vite build
node scripts/build-app-runtime.mjs
if [ -f scripts/build-tools.mjs ]; then node scripts/build-tools.mjs; fi

cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build -j"$(nproc)"
echo "build: the program is build/desktop/tovrin"
