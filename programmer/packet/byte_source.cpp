/*
 * Fills a request either by repeating partial reads until the count is met, from a file that seeks
 * only when the requested offset differs from where the last read stopped, or by copying straight
 * out of an in-memory span.
 */
#include "programmer/packet/byte_source.h"

#include <algorithm>
#include <cstring>

namespace qvr::packet {

bool ByteSource::read_exact_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const auto got = read_at(offset + done, dst + done, n - done);
        // A zero count means the source ended before n bytes were read; stopping here also keeps
        // the loop from spinning forever.
        if (!got || *got == 0)
            return false;
        done += *got;
    }
    return true;
}

std::optional<std::size_t> FileSource::read_at(std::uint64_t offset, std::uint8_t* dst,
                                               std::size_t n) {
    if (!file_.valid())
        return std::nullopt;
    // After any failed seek or read, positioned_ is false, so the next call seeks again instead of
    // trusting an unknown file position.
    if (!positioned_ || position_ != offset) {
        // Offsets above INT64_MAX cannot be passed to the signed seek and count as a failure.
        if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
            !file_.seek(static_cast<std::int64_t>(offset))) {
            positioned_ = false;
            return std::nullopt;
        }
        position_ = offset;
        positioned_ = true;
    }
    const auto got = file_.read(dst, n);
    if (!got) {
        positioned_ = false;
        return std::nullopt;
    }
    position_ += *got;
    return got;
}

std::optional<std::size_t> SpanSource::read_at(std::uint64_t offset, std::uint8_t* dst,
                                               std::size_t n) {
    // An offset at or past the end reports the end (0), not a failure.
    if (offset >= bytes_.size())
        return std::size_t{0};
    const std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
    std::memcpy(dst, bytes_.data() + offset, k);
    return k;
}

} // namespace qvr::packet
