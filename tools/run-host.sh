#!/usr/bin/env bash
# Runs the appliance's application loop on this host until Ctrl-C: a camera
# serving a clip of moving boxes, the streaming bridges, the analytics
# modules and the re-served stream with its events, plus the face library on
# the scripted face pipeline. Prints one JSON event a line on standard
# output; where to watch the re-served stream goes to standard error.
#   tools/run-host.sh [--build DIR] [--seconds N]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$top/tests/e2e/scenario.py" --build "$build" "${args[@]}"
