// The loader of the Silicon Software runtime: "fglib5.dll" (board, applet,
// DMA memory, acquisition) and "siso_genicam.dll" (links and GenCP
// registers), loaded by name at run time and bound entry point by entry
// point. One loader per device-control object; the grabber objects borrow it.
//
// Where the libraries are looked for: by their names, as platform/library.h
// searches ("fglib5.dll" is libfglib5.so beside the executable, in ../lib, in
// the folder of the loading library or along the loader path); failing that,
// below the folder named by the environment variable SISODIR5, or else
// SISODIR5_64, as "<folder>\bin\<file>" (<folder>/bin/libfglib5.so).
#pragma once

#include "clhs/grabbers/siso/siso_runtime.h"
#include "clhs/log/clhs_log.h"
#include "common/qvr_error.h"
#include "common/waits.h"
#include "platform/library.h"

#include <string>

namespace qvr::clhs {

class Csiso_lib {
public:
    // The file names the two libraries are loaded by.
    struct Names {
        std::string fg = "fglib5.dll";
        std::string sgc = "siso_genicam.dll";
    };

    explicit Csiso_lib(qvr::Waits& waits = qvr::real_waits());
    Csiso_lib(Names names, qvr::Waits& waits);
    ~Csiso_lib(); // frees both libraries
    Csiso_lib(const Csiso_lib&) = delete;
    Csiso_lib& operator=(const Csiso_lib&) = delete;

    void set_log(Cclhs_log* log) { log_ = log; }

    // 0 (also when already loaded), 0x80332006 when the library cannot be
    // loaded, 0xA0332007 when an entry point is missing (the library is
    // freed again). LoadLib_fg pauses 100 ms before it returns.
    ErrorWord LoadLib_fg();
    ErrorWord LoadLib_sgc();
    // Free the library until the free fails (at most 10 times).
    void FreeLib_fg();
    void FreeLib_sgc();
    bool fg_loaded() const { return fg_module_ != nullptr; }
    bool sgc_loaded() const { return sgc_module_ != nullptr; }

    // The runtime's version text ("" while fglib5 is not loaded).
    const char* runtime_version();
    // The board's applet file name into `buffer` (260 characters):
    // Fg_findApplet. 0, 0x80332006 without fglib5, 0x80332007 when the
    // runtime does not know it.
    ErrorWord find_applet(int board_number, char* buffer, std::size_t size);
    // Logs where fglib5 was loaded from and the last-write times of the
    // runtime's files below that folder (".../bin"). Linux files carry no
    // version resource, so the version and original-name lines are left out.
    void log_file_versions();

    // fglib5 entry points.
    Fg_Init_t Fg_Init = nullptr;
    Fg_InitEx_t Fg_InitEx = nullptr;
    Fg_FreeGrabber_t Fg_FreeGrabber = nullptr;
    Fg_getSystemInformation_t Fg_getSystemInformation = nullptr;
    Fg_findApplet_t Fg_findApplet = nullptr;
    Fg_getSWVersion_t Fg_getSWVersion = nullptr;
    Fg_getParameter_t Fg_getParameter = nullptr;
    Fg_getParameterWithType_t Fg_getParameterWithType = nullptr;
    Fg_setParameter_t Fg_setParameter = nullptr;
    Fg_setParameterWithType_t Fg_setParameterWithType = nullptr;
    Fg_getParameterIdByName_t Fg_getParameterIdByName = nullptr;
    Fg_getParameterProperty_t Fg_getParameterProperty = nullptr;
    Fg_AllocMemEx_t Fg_AllocMemEx = nullptr;
    Fg_FreeMemEx_t Fg_FreeMemEx = nullptr;
    Fg_getParameterEx_t Fg_getParameterEx = nullptr;
    Fg_getImagePtrEx_t Fg_getImagePtrEx = nullptr;
    Fg_AcquireEx_t Fg_AcquireEx = nullptr;
    Fg_stopAcquireEx_t Fg_stopAcquireEx = nullptr;
    Fg_setStatusEx_t Fg_setStatusEx = nullptr;
    Fg_getImageEx_t Fg_getImageEx = nullptr;
    Fg_getStatusEx_t Fg_getStatusEx = nullptr;
    // siso_genicam entry points.
    Sgc_initBoard_t Sgc_initBoard = nullptr;
    Sgc_initBoardEx_t Sgc_initBoardEx = nullptr;
    Sgc_freeBoard_t Sgc_freeBoard = nullptr;
    Sgc_getBoardPropertyWithType_t Sgc_getBoardPropertyWithType = nullptr;
    Sgc_setBoardPropertyWithType_t Sgc_setBoardPropertyWithType = nullptr;
    Sgc_DirectRegisterWriteMem64_t Sgc_DirectRegisterWriteMem64 = nullptr;
    Sgc_DirectRegisterReadMem64_t Sgc_DirectRegisterReadMem64 = nullptr;

private:
    void writelog(std::uint32_t mask, const char* format, ...) QVR_LOG_PRINTF(3, 4);
    platform::LibraryHandle load(const std::string& name, const char* op);
    bool bind_fg();
    bool bind_sgc();
    void clear_fg();
    void clear_sgc();
    int free_until_fails(platform::LibraryHandle* module);

    Names names_;
    qvr::Waits* waits_;
    Cclhs_log* log_ = nullptr;
    platform::LibraryHandle fg_module_ = nullptr;
    platform::LibraryHandle sgc_module_ = nullptr;
};

} // namespace qvr::clhs
