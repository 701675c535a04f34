// One interface descriptor of a firmware packet: which interface library to
// load, for which ports, and how to open the camera through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr {

inline constexpr std::size_t kIfNameSize = 64;

struct InterfaceDlldesc {
    std::uint16_t interfacetype = 0xFFFF; // selects the default names
    std::uint16_t boardtype = 0;          // Camera Link serial vendor
    std::uint32_t boardmask = 0;          // bit n: port n exists
    std::uint32_t AuxBoardNumFlag = 0;    // init-mode bits ORed into the board number
    std::uint32_t OpenStructVal = 0;      // value for the library's open block
    std::uint32_t Flag_AND_mask = 0xFFFFFFFF;
    std::uint32_t Flag_OR_mask = 0;
    char dll_name[kIfNameSize] = {};  // empty: default by type
    char if_name[kIfNameSize] = {};   // display name; empty: default by type
    char open_name[kIfNameSize] = {}; // empty: open with Open_Cam
};

// Interface types with a default library.
enum InterfaceType : std::uint16_t {
    kIf1394 = 1,
    kIfClSerial = 2,
    kIfUsb = 3,
    kIfGigE = 4,
    kIfClSerial2 = 5,
    kIfUsb3 = 6,
    kIfClhs = 7,
    kIfCoax = 8,
    kIfUsb3b = 9,
    kIfLibUsb = 256,
};

} // namespace qvr
