#!/usr/bin/env bash
# Fuzzes the host's readers of outside input (the loopback HTTP reader, the agent
# server's body bound, the sign-in callback's query) with libFuzzer for a bounded
# time and fails on the first input that crashes one or breaks what it must
# hold (desktop/fuzz/README.md). Built with clang in a folder of its own
# (build-fuzz), so the normal g++ build is untouched.
#
#   scripts/fuzz.sh              # each target for TQ_FUZZ_SECONDS (default 60)
#   TQ_FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${TQ_FUZZ_SECONDS:-60}"
cxx="$(command -v clang++-14 || command -v clang++ || true)"
cc="$(command -v clang-14 || command -v clang || true)"
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz: clang is missing (Debian packages clang-14 libclang-rt-14-dev; scripts/install.sh installs them)" >&2
  exit 1
fi

CC="$cc" CXX="$cxx" cmake -S . -B build-fuzz -DTOVRIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"

status=0
for target in loopback agent_body callback_query; do
  # The working corpus grows from the committed seeds and is kept between runs.
  corpus="build-fuzz/corpus/$target"
  findings="build-fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n "desktop/fuzz/corpus/$target/"* "$corpus/"
  echo "fuzz: $target for ${seconds}s"
  if ! "build-fuzz/desktop/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" 2>"build-fuzz/$target.log"; then
    tail -n 40 "build-fuzz/$target.log" >&2
    echo "fuzz: $target failed; the input is in $findings/ (run the target on it to reproduce)" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "build-fuzz/$target.log" | sed "s/^/fuzz: $target /"
  fi
done
exit $status
