// Memory fenced by inaccessible pages: a read or write of one byte before
// the start or past the end of the usable bytes stops the process at once.
// For tests of code that must stay inside its buffers (vector loads near the
// end of a line, masked stores); not for production data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr::platform {

class GuardedMemory { // not copyable, not movable
public:
    // Which edge the usable bytes touch; the other edge has the slack of a
    // page round-up between the bytes and the fence.
    enum class Flush { end, start };

    // `size` usable bytes (0 allowed), zero-filled; aborts when the memory
    // cannot be had (a test cannot go on without it).
    explicit GuardedMemory(std::size_t size, Flush flush = Flush::end);
    ~GuardedMemory();
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace qvr::platform
