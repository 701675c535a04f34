// The other processes of the open and close tests: jov_clhs loaded by name,
// one camera opened. The environment (simulated machine, common application
// data folder) comes from the test.
//
//   open_peer hold NUMBER RESULT QUIT   Open_Cam(NUMBER), its word written to
//                                       the file RESULT ("0x%08x"); when it
//                                       opened, wait for the event QUIT (60 s
//                                       at most), then Close_Cam
//   open_peer try NUMBER RESULT         Open_Cam(NUMBER), its word to RESULT,
//                                       Close_Cam when it opened
// Exit code 0 after an open, 3 after a refused one; 2 when the library does
// not load; 4 when QUIT never came; 100 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/jov_interface.h"
#include "common/number.h"
#include "platform/file.h"
#include "platform/library.h"
#include "platform/sync.h"

using namespace qvr;

int main(int argc, char** argv) {
    if (argc < 4)
        return 100;
    const std::string mode = argv[1];
    const auto number = parse_uint(argv[2], 0, 0xFFFFFFFFu);
    if (!number || (mode != "hold" && mode != "try") || (mode == "hold" && argc != 5))
        return 100;
    platform::SharedLibrary library = platform::SharedLibrary::load("jov_clhs.dll");
    if (!library.valid())
        return 2;
    auto open_cam = library.function<JOV_Open_Cam_t>("Open_Cam");
    auto close_cam = library.function<JOV_Close_Cam_t>("Close_Cam");
    if (open_cam == nullptr || close_cam == nullptr)
        return 2;

    void* handle = nullptr;
    const std::uint32_t err = open_cam(static_cast<std::uint32_t>(*number), &handle);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", err);
    platform::write_file_atomic(argv[3], text);
    if (err != 0)
        return 3;
    int code = 0;
    if (mode == "hold") {
        platform::Event quit = platform::Event::open_existing(argv[4]);
        code = quit.valid() && quit.wait(60000) == platform::WaitResult::Signaled ? 0 : 4;
    }
    close_cam(&handle);
    return code;
}
