#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QVR_BUILD_DIR) with the
# "default" preset's settings.
#   QVR_WERROR=1       warnings are errors (CI sets it)
#   QVR_BUILD_TYPE     CMake build type (RelWithDebInfo)
# Extra arguments go to the configure step (-DNAME=VALUE).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
"$top/scripts/bootstrap.sh"
args=(-DCMAKE_BUILD_TYPE="${QVR_BUILD_TYPE:-RelWithDebInfo}")
if [ "${QVR_WERROR:-0}" = 1 ]; then
  args+=(-DQVR_WERROR=ON)
fi
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja "${args[@]}" "$@"
cmake --build "$build" --parallel "$(nproc)"
