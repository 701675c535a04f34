// Helpers of the copy tests: a log that keeps its lines, a bit packer written
// from the definition of the packed formats (independent of the unpackers),
// and 16-bit word access to byte buffers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "clhs/acquisition/image_copy.h"

namespace qvr::test {

using Bytes = std::vector<std::uint8_t>;

class RecordingLog final : public clhs::CopyLog {
public:
    struct Line {
        std::uint32_t mask;
        std::string text;
    };
    void vwritelog(std::uint32_t mask, const char* format, std::va_list args) override {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        lines.push_back({mask, buffer});
    }
    // True when some line at a level in `mask` contains `part`.
    bool has(const std::string& part, std::uint32_t mask = ~0u) const {
        for (const Line& l : lines) {
            if ((l.mask & mask) != 0 && l.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all() const {
        std::string s;
        for (const Line& l : lines) {
            s += l.text + "\n";
        }
        return s;
    }
    std::vector<Line> lines;
};

// Little-endian bit stream: value i takes bits [bits * i, bits * i + bits),
// bit 0 being the least significant bit of byte 0. `bytes` pads the result
// (0 = just enough bytes).
inline Bytes pack_bits(const std::vector<std::uint16_t>& values, unsigned bits,
                       std::size_t bytes = 0) {
    const std::size_t need = (values.size() * bits + 7) / 8;
    Bytes out(bytes > need ? bytes : need, 0);
    std::size_t bit = 0;
    for (std::uint16_t v : values) {
        for (unsigned b = 0; b < bits; ++b, ++bit) {
            if ((v >> b) & 1u) {
                out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | (1u << (bit % 8)));
            }
        }
    }
    return out;
}

inline std::uint16_t word_at(const Bytes& b, std::size_t index) {
    return static_cast<std::uint16_t>(b[2 * index] | (b[2 * index + 1] << 8));
}

inline std::vector<std::uint16_t> words_of(const Bytes& b) {
    std::vector<std::uint16_t> w(b.size() / 2);
    for (std::size_t i = 0; i < w.size(); ++i) {
        w[i] = word_at(b, i);
    }
    return w;
}

inline Bytes bytes_of(const std::vector<std::uint16_t>& words) {
    Bytes b;
    for (std::uint16_t w : words) {
        b.push_back(static_cast<std::uint8_t>(w & 0xFF));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return b;
}

} // namespace qvr::test
