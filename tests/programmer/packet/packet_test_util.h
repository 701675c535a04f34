// Shared fixtures of the packet tests: a temporary folder, a log whose text
// can be searched, a byte-level packet builder (independent of the writer,
// so it can make the layouts the writer never makes), and a packet object
// with a scripted camera.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/packet_types.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {

using Bytes = std::vector<std::uint8_t>;

using TempDir = test_support::TempFolder;

// Files are removed before they are written again: truncating a file that
// has data makes some file systems flush it to disk at close, which costs
// milliseconds per write.
inline void write_bytes(const std::string& path, const Bytes& b) {
    std::filesystem::remove(path);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline void write_text(const std::string& path, const std::string& s) {
    std::filesystem::remove(path);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << s;
}
inline Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline std::string read_text(const std::string& path) {
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

/// A programmer log in a temporary file whose lines can be searched.
class LogCapture {
public:
    explicit LogCapture(const TempDir& dir, std::uint32_t bits = kLogError | kLogInfo | kLogDetail)
        : path_(dir.file("log_" + std::to_string(n_++) + ".log")),
          log_(std::make_unique<CProgrammerLog>(path_)) {
        log_->SetLogBits(bits);
    }
    CProgrammerLog* get() { return log_.get(); }
    /// Everything logged so far (closes the log).
    std::string text() {
        log_->Close();
        return read_text(path_);
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

private:
    static inline int n_ = 0;
    std::string path_;
    std::unique_ptr<CProgrammerLog> log_;
};

/// Builds packet files byte by byte.
class PacketBytes {
public:
    /// Format 2.00 header with data offset 64 (or a custom header text).
    explicit PacketBytes(const std::string& header_text = "QVR Binary Update File V2.00 O: 64",
                         std::size_t data_offset = 64, std::size_t header_size = 32,
                         bool padded = true)
        : header_size_(header_size), padded_(padded), data_offset_(data_offset) {
        bytes_.assign(data_offset, 0xFF);
        std::memcpy(bytes_.data(), header_text.data(), std::min(header_text.size(), data_offset));
        if (header_text.size() < data_offset)
            bytes_[header_text.size()] = 0;
        if (header_text.size() + 1 < data_offset)
            bytes_[header_text.size() + 1] = 0;
    }

    void entry(std::uint32_t type, const Bytes& body, std::uint32_t start = 0, DeviceVersion v = {},
               std::int64_t length_override = -1) {
        Bytes h(header_size_, 0xFF);
        packet::put_u32(h.data(), length_override >= 0 ? static_cast<std::uint32_t>(length_override)
                                                       : static_cast<std::uint32_t>(body.size()));
        packet::put_u32(h.data() + 4, start);
        packet::put_u32(h.data() + 8, type);
        packet::encode(
            v, std::span<std::uint8_t, kDeviceVersionSize>(h.data() + 12, kDeviceVersionSize));
        if (header_size_ == 24)
            h[22] = h[23] = 0;
        bytes_.insert(bytes_.end(), h.begin(), h.end());
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        if (padded_)
            bytes_.insert(bytes_.end(), packet::padding_of(static_cast<std::uint32_t>(body.size())),
                          0xFF);
    }
    void device_block(const FHext& fh) {
        Bytes b(kFHextSize);
        packet::encode(fh, std::span<std::uint8_t, kFHextSize>(b.data(), kFHextSize));
        entry(DEVICE_NUM_FH_EXT, b);
    }
    void if_block(const IF_FHext& iff) {
        Bytes b(kIFHextSize);
        packet::encode(iff, std::span<std::uint8_t, kIFHextSize>(b.data(), kIFHextSize));
        entry(IFSTRUCT_NUM_FH_EXT, b);
    }
    /// Appends the end marker carrying the sum of everything after the data
    /// offset (plus the first 23 bytes for format 0).
    Bytes finish(std::uint32_t sum_delta = 0) const {
        Bytes out = bytes_;
        std::uint32_t sum = 0;
        const std::size_t from = header_size_ == 24 ? 0 : data_offset_;
        for (std::size_t i = from; i < out.size(); ++i)
            sum += out[i];
        Bytes h(header_size_, 0xFF);
        packet::put_u32(h.data(), sum + sum_delta);
        packet::put_u32(h.data() + 4, 0);
        packet::put_u32(h.data() + 8, PACKET_END_MARKER);
        std::memset(h.data() + 12, 0, 10);
        out.insert(out.end(), h.begin(), h.end());
        return out;
    }

private:
    std::size_t header_size_;
    bool padded_;
    std::size_t data_offset_;
    Bytes bytes_;
};

inline CamDevDesc make_dev(const char* name, std::uint32_t dev_index, std::uint32_t devcode,
                           std::uint32_t end_addr = 0xFFFF,
                           std::uint32_t flags = UPDATE_FLAG_FLASH) {
    CamDevDesc d;
    std::memcpy(d.name, name, std::min(std::strlen(name), sizeof d.name - 1));
    d.dev_index = dev_index;
    d.DevCode = devcode;
    d.UpdateFlags = flags;
    d.start_addr = 0;
    d.end_addr = end_addr;
    return d;
}

inline Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

inline std::string define_text(const std::string& body) {
    return "QVR Packet Define File V01.00\n"
           "// packet define file of the packet tests, padded beyond the hundred bytes the reader "
           "checks\n" +
           body;
}

/// A packet object with a scripted camera behind the hooks.
class FakeCameraPacket : public CProgrammerPacket {
public:
    bool camera = true;
    int in_boot = 0;
    std::map<std::uint32_t, DeviceVersion> versions; // by device number; missing: read fails
    std::vector<std::uint32_t> version_reads;

    void SetIdentity(std::uint16_t type, std::uint16_t subtype, std::uint32_t serial) {
        cam_type = type;
        cam_subtype = subtype;
        cam_serial = serial;
    }

protected:
    bool HasCamera() const override { return camera; }
    ErrorWord GetCameraDeviceVersion(std::uint32_t dev, DeviceVersion* v) override {
        version_reads.push_back(dev);
        *v = DeviceVersion{};
        v->wVariant = 0xFFFF;
        const auto it = versions.find(dev);
        if (it == versions.end())
            return QVR_ERROR_PROG_DEVICE_NOT_FOUND;
        *v = it->second;
        return QVR_NOERROR;
    }
    ErrorWord QueryBootloader(int* b) override {
        *b = in_boot;
        return QVR_NOERROR;
    }
};

inline DeviceVersion ver(int major, int minor, int variant = 0) {
    DeviceVersion v;
    v.bMajorRev = static_cast<std::uint8_t>(major);
    v.bMinorRev = static_cast<std::uint8_t>(minor);
    v.wVariant = static_cast<std::uint16_t>(variant);
    return v;
}

} // namespace qvr::test
