#!/usr/bin/env bash
# Configures build/ once (Release, Ninja) and rebuilds incrementally with all cores.
# Extra arguments go to the first configure, e.g. scripts/build.sh -DKELPRA_SANITIZE=ON
# (or set BUILD_DIR= for a separate tree).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
py="$("$root/scripts/find_python.sh")"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$py" "$@"
fi
cmake --build "$build" --parallel "$(nproc)"
