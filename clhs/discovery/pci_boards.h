// Frame grabber boards among the PCI devices of the machine: counting the
// present devices of a vendor (and of its Camera Link HS boards), and the
// order in which the Silicon Software runtime numbers its boards.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pci.h"

namespace qvr::clhs {

// The device classes grabber discovery counts. Gidel devices are named but
// never counted.
enum class PciTag { Gidel, Siso, Kaya, KayaClhs, Dalsa, DalsaClhs };

// Present devices (without a problem status) of that class, matched on their
// hardware id text ("PCI\VEN_1AE8&DEV_0752").
int count_pci_devices(const std::vector<platform::PciDevice>& devices, PciTag tag);

// Device ids of the present Silicon Software devices, in enumeration order,
// at most `max` of them.
std::vector<std::uint16_t> siso_device_ids(const std::vector<platform::PciDevice>& devices,
                                           int max);

// The runtime's board order: first the boards of the older group, then those
// of the newer one, each group in enumeration order. A board's position in the
// result is its board number; ids of neither group get no position.
std::vector<std::uint16_t> siso_board_order(const std::vector<std::uint16_t>& ids);

// Camera Link HS boards of Silicon Software: the two supported marathon boards
// and three that are recognised but not supported.
bool siso_is_clhs(std::uint16_t id);
bool siso_is_supported_clhs(std::uint16_t id);

} // namespace qvr::clhs
