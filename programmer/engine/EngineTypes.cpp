#include "programmer/engine/EngineTypes.h"

#include <algorithm>

#include "programmer/packet/packet_types.h"

namespace qvr {

std::uint32_t BlockLength(std::uint32_t pos, std::uint32_t end, std::uint32_t update_flags,
                          bool verify, std::uint32_t buffer_size) {
    if (pos >= buffer_size || pos > end)
        return 0;
    std::uint32_t n = kBlockSize;
    const std::uint32_t remaining = end - pos + 1;
    if (remaining < kBlockSize) {
        n = remaining;
        if (update_flags & UPDATE_FLAG_BLOCK16) {
            n = (n / 16 + 1) * 16; // the next multiple of 16 above n
            if (verify && (update_flags & UPDATE_FLAG_BLOCK256))
                n = kBlockSize;
        } else if (update_flags & UPDATE_FLAG_BLOCK256) {
            n = kBlockSize;
        }
    }
    // Rounding must not reach past the buffer (or past one telegram).
    return std::min({n, kBlockSize, buffer_size - pos});
}

std::uint32_t DataLengthAfterRead(const std::uint8_t* buffer, std::uint32_t start,
                                  std::uint32_t end, std::uint32_t update_flags) {
    const bool flash = (update_flags & UPDATE_FLAG_FLASH) != 0;
    const bool eeprom_untrimmed = !flash && !(update_flags & UPDATE_FLAG_EEPROM_TRIM);
    if (eeprom_untrimmed || (update_flags & UPDATE_FLAG_FULL_LENGTH))
        return end + 1;
    // Every position of the range is looked at, the last one included: a
    // last byte other than 0xFF is data and must not be cut off.
    for (std::uint32_t p = end + 1; p-- > start;) {
        if (buffer[p] != 0xFF)
            return p + 1;
    }
    return end + 1;
}

RebootWait RebootCameraWait(std::uint32_t reboot_prewait_s, std::uint32_t total_download_time_ms) {
    const std::uint64_t total =
        std::uint64_t{reboot_prewait_s} * 1000 + 200 + total_download_time_ms;
    const auto w = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
    return {w, std::max<std::uint32_t>(w / 50, 500)};
}

RebootWait BootSwitchWait(std::uint32_t reboot_prewait_s) {
    const std::uint64_t total = std::uint64_t{reboot_prewait_s} * 1000 + 200;
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)), 500};
}

} // namespace qvr
