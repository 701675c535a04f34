#!/usr/bin/env bash
# Builds the sample packet of the sample rig's camera:
#   samples/build-sample-packet.sh [--clhs] [OUT.qpk]
# Without --clhs the packet reaches the USB camera through jov_usb (default
# build/samples/sample.qpk); with --clhs the same firmware reaches the Camera
# Link HS camera through jov_clhs (default build/samples/sample-clhs.qpk).
# qvr-packet is taken from $QVR_BUILD_DIR/bin (default build/bin).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
define=$here/sample.def
devices=$here/sample.devices
name=sample.qpk
if [ "${1:-}" = "--clhs" ]; then
  define=$here/sample-clhs.def
  devices=$here/sample-clhs.devices
  name=sample-clhs.qpk
  shift
fi
out=${1:-$build/samples/$name}
mkdir -p "$(dirname "$out")"
"$build/bin/qvr-packet" build --define "$define" --devices "$devices" --out "$out"
"$build/bin/qvr-packet" info "$out"
