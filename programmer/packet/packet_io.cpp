/*
 * BufferedReader refills buf_ from src_ at the advancing pos_, and read and read_line serve bytes
 * from the window [head_, tail_). Once fill sees the end or a failure, every later fill refuses.
 * BufferedWriter appends to buf_ until a write would pass limit_, then hands the block to the
 * file; failures are sticky through ok_.
 */
#include "programmer/packet/packet_io.h"

#include <algorithm>
#include <cstring>

namespace qvr::packet {

bool BufferedReader::fill() {
    if (eof_ || failed_)
        return false;
    // The window is emptied first, so a failed or empty read leaves no stale bytes to serve.
    head_ = 0;
    tail_ = 0;
    const auto n = src_.read_at(pos_, buf_.data(), buf_.size());
    // No value means a read failure and a zero count means the end of the source; either flag ends
    // all later fills.
    if (!n) {
        failed_ = true;
        return false;
    }
    if (*n == 0) {
        eof_ = true;
        return false;
    }
    tail_ = *n;
    pos_ += *n;
    return true;
}

std::size_t BufferedReader::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (head_ == tail_ && !fill())
            break;
        const std::size_t k = std::min(n - done, tail_ - head_);
        if (dst)
            std::memcpy(dst + done, buf_.data() + head_, k);
        head_ += k;
        done += k;
    }
    return done;
}

bool BufferedReader::read_line(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (head_ == tail_ && !fill())
            break;
        any = true;
        const std::uint8_t* begin = buf_.data() + head_;
        const std::uint8_t* end = buf_.data() + tail_;
        const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', end - begin));
        if (lf) {
            line.append(reinterpret_cast<const char*>(begin), lf - begin);
            head_ += (lf - begin) + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        // No line feed in this window: keep the piece and refill, so one line can span several
        // blocks.
        line.append(reinterpret_cast<const char*>(begin), end - begin);
        head_ = tail_;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

void BufferedWriter::write(const void* data, std::size_t n) {
    if (!ok_)
        return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (buf_.size() + n > limit_) {
        if (!flush())
            return;
        // After the flush, a write at least as large as the buffer goes straight to the file. With
        // a 64 KiB limit, 60 KiB buffered and a 10 KiB write, the 60 KiB are flushed and the 10
        // KiB buffered.
        if (n >= limit_) {
            ok_ = file_.write(p, n);
            return;
        }
    }
    buf_.insert(buf_.end(), p, p + n);
}

bool BufferedWriter::flush() {
    if (ok_ && !buf_.empty())
        ok_ = file_.write(buf_.data(), buf_.size());
    // The buffer is dropped even when the write failed, since ok_ now blocks every later write.
    buf_.clear();
    return ok_;
}

} // namespace qvr::packet
