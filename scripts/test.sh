#!/usr/bin/env bash
# Builds, then runs every test: the C++ tests through CTest and the Python tests through pytest, in
# KELPRA_TEST_JOBS processes (default: the cores, at most 8; 1 runs them in this process).
# Extra arguments go to pytest (e.g. scripts/test.sh -k rotary). Exits non-zero on any failure.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" || exit 1
py="$("$root/scripts/find_python.sh")" || exit 1
"$py" "$root/scripts/which_blas.py" || true

# The platform's worker pool is the OpenMP runtime's thread team; its idle threads spin for a
# while before they sleep. The test processes run side by side, so they sleep at once instead
# (OMP_WAIT_POLICY=active or GOMP_SPINCOUNT set by the caller still win).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"

status=0
sanitize="$(grep -s '^KELPRA_SANITIZE:BOOL=' "$build/CMakeCache.txt" | cut -d= -f2)"
sanitizer_env=()
if [[ "$sanitize" == "ON" ]]; then
  # The interpreter itself is not instrumented: the runtimes must be loaded first.
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  sanitizer_env=(LD_PRELOAD="$preload"
                 ASAN_OPTIONS="detect_leaks=0:protect_shadow_gap=0:detect_odr_violation=0:allocator_may_return_null=1:quarantine_size_mb=64"
                 UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
fi

if [[ -f "$build/CTestTestfile.cmake" ]]; then
  (cd "$build" && env XPUHOST_POISON=1 "${sanitizer_env[@]}" ctest --output-on-failure -j "$(nproc)") || status=1
fi

# At most 8 processes, and no more than memory holds (a test process of the sanitizer build grows
# to about 4 GB, of the plain one to about 1 GB).
jobs="${KELPRA_TEST_JOBS:-}"
if [[ -z "$jobs" ]]; then
  jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
  per_job_kb=1048576
  if [[ "$sanitize" == "ON" ]]; then per_job_kb=$(( 4 * 1048576 )); fi
  avail_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)"
  if [[ "$avail_kb" -gt 0 && $(( avail_kb / per_job_kb )) -lt "$jobs" ]]; then
    jobs=$(( avail_kb / per_job_kb < 1 ? 1 : avail_kb / per_job_kb ))
  fi
fi
parallel=()
if [[ "$jobs" -gt 1 ]] && "$py" -c "import xdist" 2>/dev/null; then parallel=(-n "$jobs"); fi

if compgen -G "$root/tests/test_*.py" >/dev/null; then
  env XPUHOST_POISON=1 PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "${sanitizer_env[@]}" \
    "$py" -m pytest -q -p no:cacheprovider "${parallel[@]}" "$root/tests" "$@"
  rc=$?
  if [[ $rc -ne 0 ]]; then status=1; fi
fi
exit $status
