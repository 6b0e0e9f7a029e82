#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for longer, one target per
# core:  tools/fuzz.sh [seconds] (default 600). FUZZ_BUILD names the build
# folder (default build-fuzz, made by setup.sh), FUZZ_JOBS the number of
# targets run at once (default: the core count). New inputs are kept in the
# build folder; an input that fails is listed with its target's log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${FUZZ_BUILD:-build-fuzz}
list="$build/fuzz-targets"
if [ ! -d "$list" ]; then
  echo "fuzz.sh: no $list; configure with CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DFUZZ=ON" >&2
  exit 2
fi
jobs=${FUZZ_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"

runner=$PWD/cmake/fuzz_run.sh
export seconds runner
# Each list file: name, program, new-input folder, seed corpus, extra flags,
# environment, separated by "|".
cat "$list"/* | xargs -P "$jobs" -d '\n' -I{} bash -c '
  IFS="|" read -r name program work corpus extra vars <<<"$1"
  # shellcheck disable=SC2086
  env $vars "$runner" "$seconds" "$program" "$work" "$corpus" $extra' _ {}
