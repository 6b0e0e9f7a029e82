#!/usr/bin/env bash
# Builds the whole tree with one sanitizer and runs the whole suite on it:
#   tools/sanitize.sh address|undefined|thread [ctest arguments]
# The build folder is build-asan, build-ubsan or build-tsan (SANITIZE_BUILD
# overrides); SANITIZE_JOBS sets the build's and ctest's -j (default: the
# core count). Reports from outside libraries are suppressed by the files in
# tools/sanitizers/, which the tests' environment names.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  address) short=asan ;;
  undefined) short=ubsan ;;
  thread) short=tsan ;;
  *) echo "usage: $0 address|undefined|thread [ctest arguments]" >&2; exit 2 ;;
esac
sanitizer=$1
shift
build=${SANITIZE_BUILD:-build-$short}
jobs=${SANITIZE_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitizer"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
