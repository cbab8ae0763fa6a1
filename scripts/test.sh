#!/usr/bin/env bash
# Builds, then runs every test: the C++ tests through CTest and the Python tests through pytest, in
# KELPRA_TEST_JOBS processes (default: the cores, at most 8; 1 runs them in this process).
# Extra arguments go to pytest. Options alone filter the whole suite (scripts/test.sh -k rotary);
# a path or node id runs just that and no CTest (scripts/test.sh tests/test_kv.py::test_x[case]).
# On the sanitizer build every sanitizer report is written under <build>/sanitizer-logs/, printed
# after the run and fails it. Exits non-zero on any failure.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" || exit 1
py="$("$root/scripts/find_python.sh")" || exit 1
"$py" "$root/scripts/which_blas.py" || true

# Does an argument name what to run? Values of pytest's options that take one are skipped (they
# may be paths too, e.g. --deselect); any other argument that is not an option and names an
# existing file or directory (before a "::") selects tests.
selected=0
skip_value=0
for arg in "$@"; do
  if [[ $skip_value -eq 1 ]]; then skip_value=0; continue; fi
  case "$arg" in
    -k|-m|-p|-c|-o|-W|-r|-n|--deselect|--ignore|--ignore-glob|--rootdir|--confcutdir|--basetemp|\
    --junit-xml|--junitxml|--log-file|--override-ini|--maxfail|--tb|--durations|--dist|\
    --numprocesses|--maxprocesses|--max-worker-restart|--import-mode|--capture|--color)
      skip_value=1 ;;
    -*) ;;
    *) if [[ -e "${arg%%::*}" ]]; then selected=1; fi ;;
  esac
done
suite=()
if [[ $selected -eq 0 ]]; then suite=("$root/tests"); fi

# The platform's worker pool is the OpenMP runtime's thread team; its idle threads spin for a
# while before they sleep. The test processes run side by side, so they sleep at once instead
# (OMP_WAIT_POLICY=active or GOMP_SPINCOUNT set by the caller still win).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"

status=0
sanitize="$(grep -s '^KELPRA_SANITIZE:BOOL=' "$build/CMakeCache.txt" | cut -d= -f2)"
logs="$build/sanitizer-logs"
sanitizer_env=()
# Sets sanitizer_env for a run whose reports go to $logs/<run>/{asan,ubsan}.<pid>: a crashed
# pytest-xdist worker or test process leaves its report there instead of in lost output. (With both
# runtimes loaded only ASan's file takes the option; tests/conftest.py gives UBSan its own in the
# Python test processes, and in the C++ test programs UBSan's reports stay in the output that CTest
# prints for a failed test.)
sanitizer_env_for() {
  if [[ "$sanitize" != "ON" ]]; then return; fi
  mkdir -p "$logs/$1"
  # The interpreter itself is not instrumented: the runtimes must be loaded first.
  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  sanitizer_env=(LD_PRELOAD="$preload"
                 ASAN_OPTIONS="detect_leaks=0:protect_shadow_gap=0:detect_odr_violation=0:allocator_may_return_null=1:quarantine_size_mb=64:log_path=$logs/$1/asan"
                 UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/$1/ubsan")
}
# Prints every report of a run; fails the run if there is one.
report_sanitizer_logs() {
  local file found=0
  for file in "$logs/$1"/*; do
    [[ -f "$file" ]] || continue
    found=1
    echo "==== sanitizer report of the $1 run: $file"
    cat "$file"
    echo "==== end of $file"
  done
  if [[ $found -eq 1 ]]; then
    echo "test.sh: the $1 run left sanitizer reports (above)" >&2
    status=1
  fi
}
if [[ "$sanitize" == "ON" ]]; then rm -rf "$logs"; fi

if [[ $selected -eq 0 && -f "$build/CTestTestfile.cmake" ]]; then
  sanitizer_env_for ctest
  (cd "$build" && env XPUHOST_POISON=1 "${sanitizer_env[@]}" ctest --output-on-failure -j "$(nproc)") || status=1
  if [[ "$sanitize" == "ON" ]]; then report_sanitizer_logs ctest; fi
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
  sanitizer_env_for pytest
  env XPUHOST_POISON=1 PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "${sanitizer_env[@]}" \
    "$py" -m pytest -q -p no:cacheprovider "${parallel[@]}" "${suite[@]}" "$@"
  rc=$?
  if [[ $rc -ne 0 ]]; then status=1; fi
  if [[ "$sanitize" == "ON" ]]; then report_sanitizer_logs pytest; fi
fi
exit $status
