#!/usr/bin/env bash
# Builds the sample packet of the sample rig's camera:
#   samples/build-sample-packet.sh [OUT.qpk]     (default: build/samples/sample.qpk)
# qvr-packet is taken from $QVR_BUILD_DIR/bin (default build/bin).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
out=${1:-$build/samples/sample.qpk}
mkdir -p "$(dirname "$out")"
"$build/bin/qvr-packet" build --define "$here/sample.def" --devices "$here/sample.devices" --out "$out"
"$build/bin/qvr-packet" info "$out"
