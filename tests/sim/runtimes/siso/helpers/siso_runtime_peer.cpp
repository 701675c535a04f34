// A second process on a Silicon Software board, through the simulated
// runtime's exports only:
//
//   siso_runtime_peer ROLE BOARD DMA OUT STOP
//
// ROLE is master or slave (Fg_InitEx's slave flag), BOARD the runtime's
// board number, DMA the channel to acquire from (-1: none). The results go to
// OUT as one line: "init=1 sgc=RC port_id=N link=STATE acquire=RC" ("init=0"
// when the board did not open). The process then holds what it opened until
// the file STOP exists (at most 60 s), frees the board and exits 0; 2 for
// bad arguments, 3 without the runtime.
#include <cstdint>
#include <string>

#include "clhs/grabbers/siso/siso_runtime.h"
#include "common/number.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/library.h"

int main(int argc, char** argv) {
    using namespace qvr;
    if (argc != 6)
        return 2;
    const std::string role = argv[1];
    const auto board = parse_uint(argv[2], 10, 255);
    const auto dma = parse_int(argv[3], 10, -1, 7);
    const std::string out = argv[4];
    const std::string stop = argv[5];
    if (!board || !dma || (role != "master" && role != "slave"))
        return 2;
    platform::SharedLibrary fg_lib = platform::SharedLibrary::load("fglib5.dll");
    platform::SharedLibrary sgc_lib = platform::SharedLibrary::load("siso_genicam.dll");
    if (!fg_lib.valid() || !sgc_lib.valid())
        return 3;
    auto InitEx = fg_lib.function<Fg_InitEx_t>("Fg_InitEx");
    auto FreeGrabber = fg_lib.function<Fg_FreeGrabber_t>("Fg_FreeGrabber");
    auto AllocMemEx = fg_lib.function<Fg_AllocMemEx_t>("Fg_AllocMemEx");
    auto AcquireEx = fg_lib.function<Fg_AcquireEx_t>("Fg_AcquireEx");
    auto initBoardEx = sgc_lib.function<Sgc_initBoardEx_t>("Sgc_initBoardEx");
    auto freeBoard = sgc_lib.function<Sgc_freeBoard_t>("Sgc_freeBoard");
    auto getProperty =
        sgc_lib.function<Sgc_getBoardPropertyWithType_t>("Sgc_getBoardPropertyWithType");
    auto readMem = sgc_lib.function<Sgc_DirectRegisterReadMem64_t>("Sgc_DirectRegisterReadMem64");

    Fg_Struct* fg =
        InitEx("Acq_DualCLHSx1AreaRAW", static_cast<unsigned>(*board), role == "slave" ? 1 : 0);
    std::string result = "init=" + std::string(fg != nullptr ? "1" : "0");
    SgcBoardHandle* sgc = nullptr;
    if (fg != nullptr) {
        const int rc = initBoardEx(fg, 0, &sgc, 0, role == "slave" ? 1 : 0);
        result += " sgc=" + std::to_string(rc);
        std::uint8_t id[4] = {};
        unsigned int n = 4;
        const int read = rc == 0 ? readMem(sgc, 0, 0x10004, id, &n) : -1;
        result += " port_id=" + (read == 0 ? std::to_string(id[3]) : "failed");
        std::uint32_t state = 0;
        getProperty(sgc, SGC_PROP_LINK_STATE, &state, SGC_PROPERTY_TYPE_UINT, 0);
        result += " link=" + std::to_string(state);
        if (*dma >= 0) {
            dma_mem* mem = AllocMemEx(fg, 4 * 4096, 4);
            const int acquire = mem != nullptr ? AcquireEx(fg, static_cast<unsigned>(*dma),
                                                           GRAB_INFINITE, ACQ_BLOCK, mem)
                                               : -1;
            result += " acquire=" + std::to_string(acquire);
        }
    }
    if (!platform::write_file_atomic(out, result + "\n"))
        return 4;
    const std::uint32_t start = platform::tick_count();
    while (!platform::file_exists(stop) && platform::ticks_since(start) < 60000)
        platform::sleep_ms(10);
    if (sgc != nullptr)
        freeBoard(sgc);
    if (fg != nullptr)
        FreeGrabber(fg);
    return 0;
}
