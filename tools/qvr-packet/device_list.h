// The device description file of `qvr-packet build`: the device table of a
// packet (every CamDevDesc field), the image file of each device and the
// eight timing values. samples/sample.devices is a complete example.
//
//   # comment; a " #" after a value starts a comment too
//   [timing]                  all optional, defaults 5 s, 100 s, 1000 ms
//   reboot_prewait = 5
//   reconnect_timeout = 100
//   open_timeout = 1000       (close_, flash_write_, flash_read_,
//                              eeprom_write_, eeprom_read_timeout alike)
//
//   [device]                  one section per device, in packet order
//   name = fpga               required, at most 15 characters
//   devcode = 0x01340203      required
//   end_addr = 0x3FFFFF       required: last buffer position
//   image = fpga_3_V02.11.rpd required; relative to this file's folder
//   dev_index = 0             number in the camera's version list (default 0)
//   start_addr = 0            addr_offset = 0, erase_time = 0 (seconds)
//   flags = FLASH ERASE VERIFY      UpdateFlags by name (UPDATE_FLAG_ may be
//                                   left out) or as a number; | , or blanks
//   flags2 = REBOOT_NO_ANSWER       UpdateFlags2 likewise
//   text1 = ..., text2 = ...  carried unchanged (at most 15 characters)
//   reserved = 0
//
// Numbers are decimal or 0x hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "programmer/packet/CProgrammerPacket.h"

namespace qvr::tool {

struct DeviceEntry {
    CamDevDesc desc;
    std::string image; // resolved path
    int line = 0;      // of its [device] header
};

struct DeviceList {
    std::vector<DeviceEntry> devices;
    CProgrammerPacket::TimingValues timing;
};

/// Parses a device description; `base_dir` resolves relative image paths.
/// On failure *error says "line N: what".
bool parse_device_list(std::string_view text, const std::string& base_dir, DeviceList* out,
                       std::string* error);

/// UpdateFlags (or UpdateFlags2 with `second`) from names and numbers.
bool parse_update_flags(std::string_view value, bool second, std::uint32_t* flags,
                        std::string* error);
/// The names of the set bits ("FLASH ERASE ..."); unknown bits as 0x... .
std::string update_flag_names(std::uint32_t flags);

} // namespace qvr::tool
