// Fuzz target of the device description reader of qvr-packet build.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/qvr-packet/device_list.h"

// Any bytes are parsed as a device list with a base folder. On success each device's UpdateFlags
// is turned back into names, so that code also runs on parsed values. libFuzzer expects 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qvr::tool::DeviceList list;
    std::string why;
    if (qvr::tool::parse_device_list(text, "/base", &list, &why)) {
        for (const auto& d : list.devices)
            qvr::tool::update_flag_names(d.desc.UpdateFlags);
    }
    return 0;
}
