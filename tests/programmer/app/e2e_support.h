// What the end-to-end tests of qvr.programmer share: the sample rig on a
// private socket, packets built from samples/ with qvr-packet, and the
// programs of this build run with their output captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/private_rig.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {

using test_support::CommandResult;
using test_support::EnvList;
using test_support::PrivateRig;
using test_support::RunCommand;
using test_support::TempFolder;

/// build/bin of this build, and the source tree.
std::string BinDir();
std::string SourceDir();

/// The last non-empty line of a text.
std::string LastLine(const std::string& text);

/// Starts `rig` with the sample cameras of sim/rigs/sample.ini.
bool StartSampleRig(PrivateRig& rig, double time_scale, std::string* error);

/// Serial number of the camera the sample packet is made for.
inline constexpr std::uint32_t kSampleSerial = 20250001;

/// Builds the sample packet from samples/ into `out`.
bool BuildSamplePacket(const std::string& out, const std::string& scratch, std::string* error);
/// Builds the sample packet with one text of samples/sample.def replaced.
bool BuildChangedSamplePacket(const std::string& out, const std::string& scratch,
                              const std::string& from, const std::string& to, std::string* error);
/// Builds a packet for a camera model that is not on the rig.
bool BuildWrongCameraPacket(const std::string& out, const std::string& scratch, std::string* error);
/// Copies `from` to `to` with one byte of the packet's content changed, so
/// that the packet check reports a checksum error.
bool CorruptPacket(const std::string& from, const std::string& to, std::string* error);

/// Versions the sample packet brings, in the device order of the rig.
std::vector<std::string> SamplePacketVersions();

} // namespace qvr::test
