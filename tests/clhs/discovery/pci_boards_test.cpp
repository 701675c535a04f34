/*
 * Checks the PCI board helpers: counting devices per tag while skipping any flagged with a
 * problem, listing Siso device ids, ordering Siso ids into groups, and telling CLHS ids apart from
 * supported CLHS ids. Each table-driven test traces its current row, so a failure names the case.
 */
#include "clhs/discovery/pci_boards.h"

#include <gtest/gtest.h>

namespace qvr::clhs {
namespace {

// Only vendor, device and problem are set; every other field keeps its default value.
platform::PciDevice dev(std::uint16_t vendor, std::uint16_t device, bool problem = false) {
    platform::PciDevice d;
    d.vendor = vendor;
    d.device = device;
    d.problem = problem;
    return d;
}

TEST(PciBoards, CountsByTagSkipsDevicesWithAProblem) {
    // The 0x758 entry carries problem=true, so no tag may count it.
    const std::vector<platform::PciDevice> devices = {
        dev(0x1AE8, 0x752),  dev(0x1AE8, 0xA40),  dev(0x1AE8, 0x758, true), dev(0x1D2A, 0x1000),
        dev(0x1D2A, 0x2000), dev(0x11EC, 0xF811), dev(0x11EC, 0xF816),      dev(0x11EC, 0x1234),
        dev(0x12EC, 0xF811),  // another vendor with a DALSA-like device id
        dev(0x1AC2, 0x0001)}; // a Gidel board
    const struct {
        PciTag tag;
        int count;
    } cases[] = {{PciTag::Gidel, 0},    {PciTag::Siso, 2},  {PciTag::Kaya, 2},
                 {PciTag::KayaClhs, 1}, {PciTag::Dalsa, 3}, {PciTag::DalsaClhs, 2}};
    for (const auto& c : cases) {
        // The tag is traced as its integer value, so a failing row can be identified.
        SCOPED_TRACE(static_cast<int>(c.tag));
        EXPECT_EQ(count_pci_devices(devices, c.tag), c.count);
    }
    EXPECT_EQ(siso_device_ids(devices, 1), (std::vector<std::uint16_t>{0x752}));
}

TEST(PciBoards, SisoBoardOrderPutsTheOlderGroupFirst) {
    // Each row gives ids in enumeration order and the exact order siso_board_order must return.
    const struct {
        const char* name;
        std::vector<std::uint16_t> ids;
        std::vector<std::uint16_t> order;
    } cases[] = {
        {"Camera Link board before a marathon", {0x752, 0xA40}, {0xA40, 0x752}},
        {"enumeration order kept in a group", {0x758, 0x752}, {0x758, 0x752}},
        {"group ends and odd members",
         {0x7541, 0xE44, 0xB5F, 0xA5A, 0xB42},
         {0xE44, 0xB42, 0x7541, 0xB5F, 0xA5A}},
        {"ids of neither group get no place", {0xA46, 0x759, 0x752, 0xB54}, {0x752}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(siso_board_order(c.ids), c.order);
    }
    for (std::uint16_t id : {0x752, 0x758})
        EXPECT_TRUE(siso_is_supported_clhs(id));
    // These ids must be CLHS yet unsupported, unlike 0x752 and 0x758 above.
    for (std::uint16_t id : {0xA52, 0xA55, 0xA59}) {
        EXPECT_TRUE(siso_is_clhs(id));
        EXPECT_FALSE(siso_is_supported_clhs(id));
    }
    EXPECT_FALSE(siso_is_clhs(0xA53));
}

} // namespace
} // namespace qvr::clhs
