// Where the packet and image readers take their bytes from: a file, or bytes
// already in memory (the fuzz targets hand their input over that way). The
// readers are pure functions of what a source gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/file.h"

namespace qvr::packet {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// The number of bytes; nothing when it cannot be told.
    virtual std::optional<std::uint64_t> size() = 0;
    /// Up to n bytes from `offset` into dst: the count (0 at the end), or
    /// nothing when reading failed.
    virtual std::optional<std::size_t> read_at(std::uint64_t offset, std::uint8_t* dst,
                                               std::size_t n) = 0;

    /// Exactly n bytes from `offset`; false when fewer are there.
    bool read_exact_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n);
};

/// A file opened for shared reading. Sequential reads cost no seek.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string& path) : file_(platform::File::open_read_shared(path)) {}
    bool valid() const { return file_.valid(); }

    std::optional<std::uint64_t> size() override { return file_.size(); }
    std::optional<std::size_t> read_at(std::uint64_t offset, std::uint8_t* dst,
                                       std::size_t n) override;

private:
    platform::File file_;
    std::uint64_t position_ = 0;
    bool positioned_ = false;
};

/// Bytes in memory, borrowed for the source's lifetime.
class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::uint64_t> size() override { return bytes_.size(); }
    std::optional<std::size_t> read_at(std::uint64_t offset, std::uint8_t* dst,
                                       std::size_t n) override;

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace qvr::packet
