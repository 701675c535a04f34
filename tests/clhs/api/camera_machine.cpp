/*
 * Implements the test machine's back-end hooks over a vector of boards, where vector index,
 * grabber record index and PCI bus number minus one all name the same board. add_board appends a
 * board that owns its shared camera, pci_devices lists one device per board in that order, and
 * create_grabber builds a CameraGrabber for an index and remembers it on the board. open_grabber
 * counts opens unless the test preset a failure word, and wait_connection reads the port id of
 * every connected port.
 */
#include "tests/clhs/api/camera_machine.h"

#include <cstdio>

namespace qvr::test {

namespace {
constexpr std::uint16_t kSisoVendor = 0x1AE8;
constexpr std::uint16_t kMarathonAf2 = 0x752;
constexpr std::int32_t kSerialBase = 51001;
} // namespace

// Boards sit behind unique_ptr, so the returned reference stays valid when later add_board calls
// grow the vector.
CameraMachine::Board& CameraMachine::add_board(sim::CameraConfig config, int ports) {
    auto board = std::make_unique<Board>();
    board->camera = std::make_unique<SharedCamera>(std::move(config));
    board->ports = ports;
    boards_.push_back(std::move(board));
    return *boards_.back();
}

std::vector<platform::PciDevice> CameraMachine::pci_devices() {
    std::vector<platform::PciDevice> out;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        char address[16];
        // Board i gets bus i + 1, so the first board is "0000:01:00.0"; the 16-byte buffer holds
        // that 12-character text.
        std::snprintf(address, sizeof address, "0000:%02x:00.0", static_cast<unsigned>(i + 1));
        out.push_back({address, kSisoVendor, kMarathonAf2, false});
    }
    return out;
}

// Silicon Software boards take their record index in PCI order here, so the
// record index names the board.
std::unique_ptr<clhs::CCLHS_grabber>
CameraMachine::create_grabber(clhs::GrabberVendor vendor, int grabber, clhs::Cclhs_log* log) {
    // Another vendor or an index with no board yields no grabber.
    if (vendor != clhs::GrabberVendor::Siso || grabber < 0 ||
        grabber >= static_cast<int>(boards_.size()))
        return nullptr;
    Board& b = *boards_[static_cast<std::size_t>(grabber)];
    auto object = std::make_unique<CameraGrabber>(grabber, b.ports, *b.camera);
    object->set_log(log);
    // The board keeps a plain pointer for the tests, while the returned unique_ptr goes to the
    // caller.
    b.grabber = object.get();
    return object;
}

ErrorWord CameraMachine::open_grabber(clhs::CCLHS_grabber& grabber, int, int, const std::string&) {
    Board& b = *boards_.at(static_cast<std::size_t>(grabber.grabber_index));
    // A test-preset open_result fails the open without counting it in opens.
    if (b.open_result != QVR_NOERROR)
        return b.open_result;
    ++b.opens;
    return QVR_NOERROR;
}

std::int32_t CameraMachine::grabber_serial(clhs::CCLHS_grabber& grabber) {
    // Grabber 2, for example, reports serial 51003.
    return kSerialBase + grabber.grabber_index;
}

ErrorWord CameraMachine::wait_connection(clhs::CCLHS_grabber& grabber) {
    // read_port_id results are ignored here; the wait always reports success.
    for (int p = 0; p < grabber.port_count(); ++p)
        if (grabber.LinkState_Connected(p) == 1)
            read_port_id(grabber, p);
    return QVR_NOERROR;
}

ErrorWord CameraMachine::read_port_id(clhs::CCLHS_grabber& grabber, int port) {
    clhs::CCLHS_grabber_port* p = grabber.port(port);
    return p != nullptr ? p->read_port_id() : QVR_ERROR_DRIVER_NODRIVER;
}

} // namespace qvr::test
