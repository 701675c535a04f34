#!/usr/bin/env bash
# The programmer's main job on the simulated rig: update the firmware of the
# USB sample camera (through jov_usb) and then of the Camera Link HS sample
# camera (the same camera model on a Silicon Software frame grabber, through
# jov_clhs and its simulated vendor runtime), both unattended, and show the
# versions before and after.
#
#   ./scripts/demo.sh               bootstrap, build, then run the demo
#   QVR_DEMO_NO_BUILD=1 ./scripts/demo.sh   use the existing build
#   QVR_DEMO_TIME_SCALE=1 ...       real camera timing (slower)
#
# Exits with the first non-zero exit status of the two qvr.programmer runs (0
# when both succeeded; see qvr.programmer --help).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
bin=$build/bin
scale=${QVR_DEMO_TIME_SCALE:-0.25}

step() { printf '\n== %s\n' "$*"; }

if [ "${QVR_DEMO_NO_BUILD:-0}" != 1 ]; then
  step "Installing what is missing and building (scripts/build.sh)"
  "$top/scripts/build.sh"
fi
for tool in qvr-camsim qvr-packet qvr.programmer; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is missing; build first (scripts/build.sh)" >&2
    exit 2
  fi
done

# A private rig: its own socket and state folder, gone when the demo ends.
# The folder name has dashes on purpose: packet paths with '-' must work.
work=$(mktemp -d "${TMPDIR:-/tmp}/qvr-demo-XXXXXX")
rig_pid=""
cleanup() {
  if [ -n "$rig_pid" ]; then
    kill "$rig_pid" 2>/dev/null || true
    wait "$rig_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export QVR_SIM_SOCKET=$work/rig.sock
export TMPDIR=$work   # the programmer's log goes here too

# jov_clhs keeps its parameter file and log in the common application data
# folder: a private one here. General bit 0x00800000 makes the link waits of
# a discovery short (ports without a camera are given up after 0.4 s), which
# every open and every reconnect after a reboot runs.
export QVR_COMMON_APPDATA=$work/appdata
mkdir -p "$QVR_COMMON_APPDATA/qvr"
printf 'GENERAL=0x00800000\r\nLOGGING=0x3\r\nLOGTHREAD=0\r\n' >"$QVR_COMMON_APPDATA/qvr/jov_clhs_param.ini"
: >"$QVR_COMMON_APPDATA/qvr/jov_clhs.log"   # the library logs into an existing file

step "Starting the simulated camera rig (sim/rigs/sample.ini, time scale $scale)"
"$bin/qvr-camsim" serve --rig "$top/sim/rigs/sample.ini" --socket "$QVR_SIM_SOCKET" \
  --state "$work/rig-state" --time-scale "$scale" >"$work/rig.env" 2>"$work/rig.log" &
rig_pid=$!
for _ in $(seq 1 200); do
  if "$bin/qvr-camsim" ctl --socket "$QVR_SIM_SOCKET" status >/dev/null 2>&1; then
    break
  fi
  if ! kill -0 "$rig_pid" 2>/dev/null; then
    cat "$work/rig.log" >&2
    echo "demo: the rig did not start" >&2
    exit 2
  fi
  sleep 0.1
done
cat "$work/rig.log"
# The machine of the Camera Link HS cameras: its PCI devices and services
# (the environment serve prints on standard output).
for _ in $(seq 1 50); do
  [ "$(wc -l <"$work/rig.env")" -ge 3 ] && break
  sleep 0.1
done
eval "$(cat "$work/rig.env")"

# One line per camera, then its devices with their versions.
show_versions() {
  "$bin/qvr-camsim" ctl --socket "$QVR_SIM_SOCKET" status | awk '
    /"serial":/    { gsub(/[^0-9]/, "", $2); serial = $2 }
    /"name":/ && !/"version"/ { sub(/.*"name": "/, ""); sub(/".*/, ""); name = $0 }
    /"mode":/      { sub(/.*"mode": "/, ""); sub(/".*/, ""); printf "  camera %s  %s  (%s)\n", serial, name, $0 }
    /"version":/   { d = $0; sub(/.*"name": "/, "", d); sub(/".*/, "", d)
                     v = $0; sub(/.*"version": "/, "", v); sub(/".*/, "", v)
                     printf "      %-8s %s\n", d, v }'
}

step "Cameras on the rig before the update"
show_versions

step "Building the demo packets from samples/ with qvr-packet"
packet=$work/demo-camera-fw.qpk
QVR_BUILD_DIR=$build "$top/samples/build-sample-packet.sh" "$packet"
clhs_packet=$work/demo-clhs-camera-fw.qpk
QVR_BUILD_DIR=$build "$top/samples/build-sample-packet.sh" --clhs "$clhs_packet"

mode="console (no display)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  mode="dialog, unattended"
fi
status=0
step "USB camera: qvr.programmer -F $packet -P   [$mode]"
"$bin/qvr.programmer" -F "$packet" -P || status=$?

clhs_status=0
step "Camera Link HS camera: qvr.programmer -F $clhs_packet -P   [$mode]"
"$bin/qvr.programmer" -F "$clhs_packet" -P || clhs_status=$?

step "Cameras on the rig after the update"
show_versions

step "qvr.programmer exit status: USB camera $status, Camera Link HS camera $clhs_status"
if [ "$status" -eq 0 ]; then
  status=$clhs_status
fi
exit "$status"
