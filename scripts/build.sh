#!/usr/bin/env bash
# Configures build/ once (Release, Ninja) and rebuilds incrementally with all cores (fewer when
# memory is short; KELPRA_JOBS= sets the number).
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
# All cores, unless memory is shorter: a compile of the torch-heavy sources takes up to 1.5 GB.
jobs="${KELPRA_JOBS:-}"
if [[ -z "$jobs" ]]; then
  jobs="$(nproc)"
  avail_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)"
  if [[ "$avail_kb" -gt 0 ]]; then
    by_memory=$(( avail_kb / 1572864 ))
    if [[ "$by_memory" -lt 1 ]]; then by_memory=1; fi
    if [[ "$by_memory" -lt "$jobs" ]]; then jobs="$by_memory"; fi
  fi
fi
cmake --build "$build" --parallel "$jobs"
