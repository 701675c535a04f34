#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (build/);
# then builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset "asan", build-asan/) and runs them again; then gives every fuzz
# target a short run (scripts/fuzz.sh); checks that the sources are formatted
# (scripts/format.sh --check). Exits non-zero when anything fails.
#
#   ./scripts/test.sh              everything
#   ./scripts/test.sh -R Telegram  only matching tests, in both builds, no fuzzing
#   QVR_SKIP_ASAN=1, QVR_SKIP_FUZZ=1   leave out a stage
#   QVR_WERROR=1                   warnings are errors in the plain build (CI sets it)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
jobs=$(nproc)
# Most test programs spend their time waiting for simulated hardware, so
# twice as many run at once as there are processors; the sanitizer suite
# keeps the processors busy and runs one per processor.
test_jobs=$((jobs * 2))
stage() { printf '\n== test.sh: %s (%s)\n' "$1" "$(date +%T)"; }

stage "build"
"$top/scripts/build.sh"
status=0
if [ $# -eq 0 ]; then
  stage "format check"
  "$top/scripts/format.sh" --check || status=$?
fi
stage "tests"
ctest --test-dir "$build" --output-on-failure --parallel "$test_jobs" --timeout 300 "$@" || status=$?

if [ "${QVR_SKIP_ASAN:-0}" != 1 ]; then
  stage "build with the sanitizers (preset asan)"
  # Warnings are errors in the plain build only: the compiler's flow-based
  # warnings (stringop-overflow and its kin) see the sanitizers' added checks
  # and report paths that cannot happen.
  args=(-DQVR_WERROR=OFF)
  if command -v ccache >/dev/null 2>&1; then
    args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  (cd "$top" && cmake --preset asan "${args[@]}" >/dev/null)
  cmake --build "$top/build-asan" --parallel "$jobs"
  stage "tests with the sanitizers"
  (cd "$top" && ctest --preset asan --parallel "$jobs" "$@") || status=$?
  (cd "$top" && ctest --preset asan-no-leak-check --parallel "$test_jobs" "$@") || status=$?
fi

if [ "${QVR_SKIP_FUZZ:-0}" != 1 ] && [ $# -eq 0 ]; then
  stage "fuzzing"
  "$top/scripts/fuzz.sh" || status=$?
fi
stage "done, status $status"
exit $status
