// A second process of the DALSA back-end tests (QVR_SIM_SOCKET names the rig).
//
//   clhs_dalsa_peer slave SERVER   Open with the slave flag: exit 0 when it is
//                                  refused with 0x80332001 and nothing opened
//   clhs_dalsa_peer scan SERVER    Open as a master, read the port ids, scan:
//                                  exit 10 when port 0 got its acquisition
//                                  objects, 11 when it did not (another process
//                                  acquires from it), 12 when port 0 has no
//                                  port id
//   clhs_dalsa_peer absent         Without the runtime next to it: exit 20 when
//                                  the runtime is missing and Open gives
//                                  0x80332006, 21 when the runtime is there;
//                                  with a second argument LIBRARY, 30 more when
//                                  that library does not load
// Exit 2: wrong arguments; 3: an unexpected result.
#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"
#include "common/number.h"
#include "platform/library.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace qvr;
using namespace qvr::clhs;

namespace {

int slave(int server) {
    Cdalsa_grabber board(0);
    const ErrorWord e = board.Open(server, 0x100 | 1);
    return e == QVR_ERROR_DRIVER_NOTINIT && !board.is_open() && board.port_count() == 0 ? 0 : 3;
}

int scan(int server) {
    if (!sapera::SapManager::Open()) {
        return 3;
    }
    int result = 3;
    {
        Cdalsa_grabber board(0);
        if (board.Open(server, 1) == QVR_NOERROR) {
            board.start_connection();
            board.wait_connection();
            if (board.dalsa_port(0)->port_id != 0) {
                result = 12;
            } else {
                board.ScanCamera();
                result = board.dalsa_port(0)->has_acquisition_objects() ? 10 : 11;
            }
        }
    }
    sapera::SapManager::Close();
    return result;
}

int absent(const char* library) {
    Cdalsa_grabber board(0);
    const bool missing = sapera::runtime() == nullptr;
    int result = 3;
    if (missing && board.Open(1, 1) == QVR_ERROR_DRIVER_NODRIVER && !board.is_open()) {
        result = 20;
    } else if (!missing) {
        result = 21;
    }
    if (library != nullptr) {
        std::string reason;
        platform::LibraryHandle h = platform::load_library(library, &reason);
        if (h == nullptr) {
            std::fprintf(stderr, "%s: %s\n", library, reason.c_str());
            result += 30;
        } else {
            platform::free_library(h);
        }
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "absent") == 0) {
        return absent(argc >= 3 ? argv[2] : nullptr);
    }
    if (argc != 3) {
        return 2;
    }
    const auto server = parse_int(argv[2], 10, 0, 64);
    if (!server) {
        return 2;
    }
    if (std::strcmp(argv[1], "slave") == 0) {
        return slave(static_cast<int>(*server));
    }
    if (std::strcmp(argv[1], "scan") == 0) {
        return scan(static_cast<int>(*server));
    }
    return 2;
}
