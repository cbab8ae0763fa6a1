#!/usr/bin/env bash
# Configures build/ once (Release, Ninja) and rebuilds incrementally with all cores (fewer when
# memory is short for the largest compile of this build, sanitizer or plain; KELPRA_JOBS= sets the
# number).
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
# All cores, unless memory holds fewer of the build's largest compile. Measured peak resident sizes:
# the test module's sources (tests/ext/norm.cpp, tests/ext/mma.cpp) 1.41 GB in the plain build and
# 1.65 GB in the sanitizer build (the operators 0.76 GB at most); a job is given 1.6 and 2 GB.
jobs="${KELPRA_JOBS:-}"
if [[ -z "$jobs" ]]; then
  per_job_kb=$(( 1600 * 1024 ))
  sanitize="$(sed -n 's/^KELPRA_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null | tr '[:lower:]' '[:upper:]' || true)"
  case "$sanitize" in ON|1|YES|TRUE|Y) per_job_kb=$(( 2048 * 1024 )) ;; esac
  jobs="$(nproc)"
  avail_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)"
  if [[ "$avail_kb" -gt 0 ]]; then
    by_memory=$(( avail_kb / per_job_kb ))
    if [[ "$by_memory" -lt 1 ]]; then by_memory=1; fi
    if [[ "$by_memory" -lt "$jobs" ]]; then jobs="$by_memory"; fi
  fi
fi
cmake --build "$build" --parallel "$jobs"
