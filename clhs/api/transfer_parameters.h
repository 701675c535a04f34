// The transfer parameters of an open camera: DataFormat (the pixel format on
// the link and in the caller's buffer) and Transmit (above its low byte, the
// image correction bits of action_flag), and the format code each acquire port
// copies with.
//
// DataFormat      pixel types taken            port format code
// 0   1x16        any                          the bit alignment (0 MSB, 1 LSB)
// 1   1x8         Mono8, BayerRGB8             the bit alignment
// 2   8_16        Mono8, BayerRGB8             16 (MSB) or 17 (LSB): widened to 16 bits
// 0x100..0x102    Mono/BayerRGB 10p, 12p, 14p  2: packed data passed on packed
// 0x200..0x202    as 0x100..0x102              18: packed data unpacked into 16 bits
#pragma once

#include <cstdint>

#include "common/qvr_error.h"

namespace qvr::clhs {

class ClhsLibrary;
struct driver_entry;

// Get_Transfer_Parameters: the entry's Transmit becomes its low byte with the
// current action_flag; then min(size, 8) bytes of the transfer parameters go to
// `buffer`.
ErrorWord get_transfer_parameters(ClhsLibrary& library, std::uint64_t handle, void* buffer,
                                  std::uint32_t size);

// Set_Transfer_Parameters: min(size, 8) bytes of `buffer` over {DataFormat,
// Transmit}; new correction bits are prepared, then the DataFormat is checked
// against the camera's pixel type and the port format codes follow it.
ErrorWord set_transfer_parameters(ClhsLibrary& library, std::uint64_t handle, const void* buffer,
                                  std::uint32_t size);

// Whether DataFormat `format` takes a camera of pixel type `pixel_type`
// (false for every unknown DataFormat).
bool data_format_accepts(std::uint32_t format, std::uint32_t pixel_type);

// The port format code of DataFormat `format` with bit alignment `alignment`.
std::uint32_t port_format_code(std::uint32_t format, std::uint32_t alignment);

// Whether every acquire port of the entry can hand the packed DataFormats
// over (0x100-0x102, 0x200-0x202): false when a port's runtime unpacks the
// pixels itself.
// A missing port object is logged with `missing_format` (one %d).
bool ports_hand_over_packed_pixels(ClhsLibrary& library, const driver_entry& entry,
                                   const char* missing_format);
bool packed_data_format(std::uint32_t format);

// Gives every acquire port of the entry format code `code`; a missing port
// object is logged with `missing_format` (one %d for the acquire port).
void set_port_format_codes(ClhsLibrary& library, const driver_entry& entry, std::uint32_t code,
                           const char* missing_format);

} // namespace qvr::clhs
