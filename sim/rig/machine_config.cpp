#include "sim/rig/machine_config.h"

namespace qvr::sim {

const char* vendor_name(Vendor vendor) {
    switch (vendor) {
    case Vendor::Siso:
        return "siso";
    case Vendor::Kaya:
        return "kaya";
    case Vendor::Dalsa:
        return "dalsa";
    }
    return "?";
}

std::optional<Vendor> parse_vendor(const std::string& text) {
    for (Vendor v : {Vendor::Siso, Vendor::Kaya, Vendor::Dalsa})
        if (text == vendor_name(v))
            return v;
    return std::nullopt;
}

std::uint16_t vendor_pci_id(Vendor vendor) {
    switch (vendor) {
    case Vendor::Siso:
        return 0x1AE8;
    case Vendor::Kaya:
        return 0x1D2A;
    case Vendor::Dalsa:
        return 0x11EC;
    }
    return 0;
}

std::string BoardConfig::value(const std::string& key) const {
    for (const auto& [k, v] : values)
        if (k == key)
            return v;
    return {};
}

const std::vector<BoardKey>& board_keys() {
    using K = BoardKey::Kind;
    // Defaults of nullptr are derived from the board when it is complete:
    // max_links and video_lanes from its ports, acq_resources from twice its
    // ports, cam_resources from its ports, pid from its PCI device id.
    static const std::vector<BoardKey> keys = {
        // Silicon Software (fglib5, siso_genicam)
        {Vendor::Siso, "applet", K::Text, "Acq_DualCLHSx1AreaRAW"},
        {Vendor::Siso, "dma_count", K::Number, "2"},
        {Vendor::Siso, "fg_format", K::Number, "0"},
        {Vendor::Siso, "line_payload", K::Number, "0"},
        {Vendor::Siso, "runtime_version", K::Text, "5.7.0"},
        // KAYA (KYFGLib)
        {Vendor::Kaya, "max_links", K::Number, nullptr},
        {Vendor::Kaya, "display_name", K::Text, "Komodo CLHS"},
        {Vendor::Kaya, "protocol", K::Number, "1"},
        {Vendor::Kaya, "generation", K::Number, "2"},
        {Vendor::Kaya, "pid", K::Number, nullptr},
        {Vendor::Kaya, "firmware_version", K::Text, "2.4.1"},
        {Vendor::Kaya, "temperature", K::Number, "45"},
        {Vendor::Kaya, "pci_generation", K::Number, "3"},
        {Vendor::Kaya, "pci_lanes", K::Number, "8"},
        {Vendor::Kaya, "second_open", K::Choice, "allow", "allow|refuse"},
        {Vendor::Kaya, "runtime_version", K::Text, "6.2.0"},
        // Teledyne DALSA (SapClassBasic86, corapi)
        {Vendor::Dalsa, "server_name", K::Text, "Xtium2-CLHS_FX8_1"},
        {Vendor::Dalsa, "video_lanes", K::Number, nullptr},
        {Vendor::Dalsa, "acq_resources", K::Number, nullptr},
        {Vendor::Dalsa, "cam_resources", K::Number, nullptr},
        // The camera feature that carries the command window: "CntrlCmd:<array
        // length>", "CntrlCom" or "none" (raw register transport only).
        {Vendor::Dalsa, "command_feature", K::Text, "CntrlCmd:512"},
        {Vendor::Dalsa, "pci_generation", K::Number, "3"},
        {Vendor::Dalsa, "pci_lanes", K::Number, "8"},
        {Vendor::Dalsa, "runtime_version", K::Text, "8.70.0"},
    };
    return keys;
}

} // namespace qvr::sim
