// Buffered sequential access for the image readers and the writers: a byte
// source read front to back, and a file written in large blocks. A file does
// one system call per read or write; text images are read and packets written
// in many small pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/qvr_error.h"
#include "platform/file.h"
#include "programmer/packet/byte_source.h"

namespace qvr::packet {

/// Reads a source front to back through a fixed buffer.
class BufferedReader {
public:
    explicit BufferedReader(ByteSource& src, std::size_t buffer_size = 64 * 1024)
        : src_(src), buf_(buffer_size) {}

    /// Up to n bytes into dst (null: skipped); the count taken, less than n
    /// only at the end of the file or after a read failure (failed()).
    std::size_t read(std::uint8_t* dst, std::size_t n);
    /// One line without its line feed; a carriage return before the line
    /// feed is dropped too (files written on Windows). False at the end of
    /// the file (a last line without line feed is still returned).
    bool read_line(std::string& line);
    bool failed() const { return failed_; }

private:
    bool fill();

    ByteSource& src_;
    std::uint64_t pos_ = 0;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

/// Collects small writes and hands them to the file in large blocks. The
/// first failure sticks: ok() stays false and later writes do nothing.
class BufferedWriter {
public:
    explicit BufferedWriter(platform::File& file, std::size_t buffer_size = 64 * 1024)
        : file_(file) {
        buf_.reserve(buffer_size);
        limit_ = buffer_size;
    }
    ~BufferedWriter() { flush(); }
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    void write(const void* data, std::size_t n);
    void write(std::string_view text) { write(text.data(), text.size()); }
    bool flush();
    bool ok() const { return ok_; }

private:
    platform::File& file_;
    std::vector<std::uint8_t> buf_;
    std::size_t limit_ = 0;
    bool ok_ = true;
};

} // namespace qvr::packet
