#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Exits non-zero when anything fails. Extra arguments go to ctest
# (for example: ./scripts/test.sh -R Telegram).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 300 "$@" || status=$?
if [ -x "$top/scripts/fuzz.sh" ] && [ "${QVR_SKIP_FUZZ:-0}" != 1 ] && [ $# -eq 0 ]; then
  "$top/scripts/fuzz.sh" || status=$?
fi
exit $status
