/*
 * Helpers behind e2e_support.h: directories fixed at build time, whole-file reads, the last line
 * of captured output, and packets built by running qvr-packet. A variant copies samples/sample.def
 * with one text replaced into `out` + ".def" and builds from that copy; a corrupt packet is a
 * built one with one byte changed. The builders return false with a reason in `error`, so callers
 * can chain them with && and keep the first reason.
 */
#include "e2e_support.h"

#include <fstream>
#include <sstream>

namespace qvr::test {

std::string BinDir() {
    return QVR_TEST_BIN_DIR;
}
std::string SourceDir() {
    return QVR_TEST_SOURCE_DIR;
}

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Trailing '\n' and '\r' are dropped first, so output ending in a newline or CRLF still yields its
// last text line: for "ab\ncd\r\n" end stops at 5, the newline before it is at 2, and the result
// is "cd".
std::string LastLine(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

bool StartSampleRig(PrivateRig& rig, double time_scale, std::string* error) {
    return rig.Start(SourceDir() + "/sim/rigs/sample.ini", time_scale, error);
}

namespace {

// A run that times out or exits non-zero leaves its exit code and both outputs in error.
bool BuildPacket(const std::string& define, const std::string& out, const std::string& scratch,
                 std::string* error) {
    const CommandResult r =
        RunCommand({BinDir() + "/qvr-packet", "build", "--define", define, "--devices",
                    SourceDir() + "/samples/sample.devices", "--out", out},
                   {}, 60000, scratch);
    if (!r.finished || r.exit_code != 0) {
        *error = "qvr-packet build " + define + " failed (" + std::to_string(r.exit_code) +
                 "): " + r.out + r.err;
        return false;
    }
    return true;
}

} // namespace

bool BuildSamplePacket(const std::string& out, const std::string& scratch, std::string* error) {
    return BuildPacket(SourceDir() + "/samples/sample.def", out, scratch, error);
}

// Only the first occurrence of `from` is replaced; a `from` absent from sample.def fails here
// rather than building an unchanged packet.
bool BuildChangedSamplePacket(const std::string& out, const std::string& scratch,
                              const std::string& from, const std::string& to, std::string* error) {
    std::string define = ReadFile(SourceDir() + "/samples/sample.def");
    const std::size_t at = define.find(from);
    if (at == std::string::npos) {
        *error = "samples/sample.def has no " + from;
        return false;
    }
    define.replace(at, from.size(), to);
    const std::string path = out + ".def";
    std::ofstream(path, std::ios::binary) << define;
    return BuildPacket(path, out, scratch, error);
}

bool BuildWrongCameraPacket(const std::string& out, const std::string& scratch,
                            std::string* error) {
    // The sample packet, made for the rig's Camera Link camera model instead.
    return BuildChangedSamplePacket(out, scratch, "CAM_TYPE=0x1340,0x0002",
                                    "CAM_TYPE=0x1210,0x0001", error);
}

std::vector<std::string> SamplePacketVersions() {
    return {"V02.11", "V01.08", "V01.03", "V01.01"};
}

// The byte 100 before the end is XORed with 0x5A, which changes it whatever its value; packets
// under 1024 bytes are refused.
bool CorruptPacket(const std::string& from, const std::string& to, std::string* error) {
    std::string bytes = ReadFile(from);
    if (bytes.size() < 1024) {
        *error = "packet " + from + " is too small to corrupt";
        return false;
    }
    // Far behind the header, inside the firmware images the checksum covers.
    bytes[bytes.size() - 100] ^= 0x5A;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        *error = "cannot write " + to;
        return false;
    }
    return true;
}

} // namespace qvr::test
