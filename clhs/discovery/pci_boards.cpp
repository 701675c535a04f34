/*
 * Counts frame grabber boards among the PCI devices by searching each device's hardware id text
 * for a vendor tag and, for the CLHS classes, for one of up to two device tags. Devices with a
 * problem status are skipped. For Silicon Software boards it also lists their device ids and sorts
 * them into the runtime's board order, which has two groups of ids.
 */
#include "clhs/discovery/pci_boards.h"

#include <string>

namespace qvr::clhs {
namespace {

struct TagText {
    const char* vendor; // none: never counted
    const char* devices[2];
};

TagText tag_text(PciTag tag) {
    switch (tag) {
    case PciTag::Gidel:
        return {nullptr, {nullptr, nullptr}};
    case PciTag::Siso:
        return {"VEN_1AE8", {nullptr, nullptr}};
    case PciTag::Kaya:
        return {"VEN_1D2A", {nullptr, nullptr}};
    case PciTag::KayaClhs:
        return {"VEN_1D2A", {"DEV_1000", nullptr}};
    case PciTag::Dalsa:
        return {"VEN_11EC", {nullptr, nullptr}};
    case PciTag::DalsaClhs:
        return {"VEN_11EC", {"DEV_F811", "DEV_F816"}};
    }
    return {nullptr, {nullptr, nullptr}};
}

// Both tags are found by plain substring search. For example "PCI\VEN_11EC&DEV_F816" matches
// DalsaClhs through its second device tag. When a class has no device tags, any device of the
// vendor counts. Gidel has a null vendor, so it matches nothing.
bool matches(const std::string& id, const TagText& t) {
    if (t.vendor == nullptr || id.find(t.vendor) == std::string::npos)
        return false;
    if (t.devices[0] == nullptr)
        return true;
    for (const char* d : t.devices)
        if (d != nullptr && id.find(d) != std::string::npos)
            return true;
    return false;
}

bool in_first_group(std::uint16_t id) {
    return (id >= 0xA40 && id <= 0xA45) || id == 0xB41 || id == 0xB42 || id == 0xE42 || id == 0xE44;
}

bool in_second_group(std::uint16_t id) {
    return (id >= 0x750 && id <= 0x758) || (id >= 0xA51 && id <= 0xA5A) ||
           (id >= 0xB50 && id <= 0xB53) || id == 0xB5F || id == 0x7510 || id == 0x7511 ||
           id == 0x7540 || id == 0x7541;
}

} // namespace

int count_pci_devices(const std::vector<platform::PciDevice>& devices, PciTag tag) {
    const TagText t = tag_text(tag);
    int n = 0;
    for (const platform::PciDevice& d : devices)
        if (!d.problem && matches(platform::pci_hardware_id(d), t))
            ++n;
    return n;
}

std::vector<std::uint16_t> siso_device_ids(const std::vector<platform::PciDevice>& devices,
                                           int max) {
    const TagText t = tag_text(PciTag::Siso);
    std::vector<std::uint16_t> ids;
    for (const platform::PciDevice& d : devices) {
        // The size is checked before matching, so at most max ids are taken, and a max of 0 or
        // below yields none.
        if (static_cast<int>(ids.size()) >= max)
            break;
        if (!d.problem && matches(platform::pci_hardware_id(d), t))
            ids.push_back(d.device);
    }
    return ids;
}

// Each group is taken in a separate pass. For example, ids {0x752, 0xA41} come out as {0xA41,
// 0x752}. Ids in neither group are dropped, and a duplicated id keeps both copies.
std::vector<std::uint16_t> siso_board_order(const std::vector<std::uint16_t>& ids) {
    std::vector<std::uint16_t> order;
    for (std::uint16_t id : ids)
        if (in_first_group(id))
            order.push_back(id);
    for (std::uint16_t id : ids)
        if (in_second_group(id))
            order.push_back(id);
    return order;
}

bool siso_is_supported_clhs(std::uint16_t id) {
    return id == 0x752 || id == 0x758;
}

bool siso_is_clhs(std::uint16_t id) {
    return siso_is_supported_clhs(id) || id == 0xA52 || id == 0xA55 || id == 0xA59;
}

} // namespace qvr::clhs
