#!/usr/bin/env bash
# Builds, then runs the main job (examples/main.py); extra arguments go to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
py="$("$root/scripts/find_python.sh")"
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" exec "$py" "$root/examples/main.py" "$@"
