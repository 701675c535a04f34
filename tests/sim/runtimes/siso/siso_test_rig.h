// Test helpers of the simulated Silicon Software runtime and its back-end: a
// private rig served from a thread of the test (its socket in
// QVR_SIM_SOCKET, where the runtime looks), ctl commands on it, the
// camera's frame settings, and the runtime's entry points bound by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clhs/grabbers/siso/siso_runtime.h"
#include "platform/library.h"
#include "platform/process.h"
#include "sim/rig/machine_protocol.h"
#include "sim/rig/rig.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::test {

// The runtime's codes of sim/runtimes/siso/siso_sim.h that the tests look for.
inline constexpr int kSimInvalidParameter = -2002;
inline constexpr int kSimInvalidValue = -2003;
inline constexpr int kSimReadOnly = -2004;
inline constexpr int kSimBusy = -2008;
inline constexpr int kSimNotAcquiring = -2009;
inline constexpr int kSimTimeout = -2011;
inline constexpr int kSimStopped = -2012;
inline constexpr int kSimBufferTooSmall = -2013;
inline constexpr int kSimLinkDown = -2016;
inline constexpr int kSimRegisterRefused = -2017;
inline constexpr int kSimRegisterFault = -2018;

class SisoRig {
public:
    explicit SisoRig(const std::string& text, double scale = 0.0)
        : served_(std::make_unique<sim::testing::ServedRig>(folder_, scale, text)) {
        platform::set_env("QVR_SIM_SOCKET", served_->socket_path);
    }
    ~SisoRig() { served_.reset(); }

    sim::Rig& rig() { return *served_->rig; }
    const std::string& socket() const { return served_->socket_path; }
    const sim::testing::TempFolder& folder() const { return folder_; }

    // A ctl machine command (link, cable, callfault, imagefault); true when done.
    bool control(const std::string& command) {
        std::string message;
        const bool ok = rig().control(command, message) == sim::rig::Status::Ok;
        EXPECT_TRUE(ok) << command << ": " << message;
        return ok;
    }
    // A camera fault (`ctl fault SERIAL ...`).
    bool fault(std::uint32_t serial, const std::string& text) {
        std::string message;
        const bool ok = rig().fault(serial, text, message) == sim::rig::Status::Ok;
        EXPECT_TRUE(ok) << text << ": " << message;
        return ok;
    }
    // The camera behind a board port, as the frame generator sees it now.
    sim::machine::FrameInfo frame_info(std::uint32_t board, std::uint32_t port) {
        sim::machine::FrameInfo info;
        EXPECT_EQ(rig().frame_info(board, port, sim::rig_now_us(), info), sim::rig::Status::Ok);
        return info;
    }
    sim::LinkState link(std::uint32_t board, std::uint32_t port) {
        sim::LinkState state = sim::LinkState::Down;
        std::uint32_t camera_port = 0;
        rig().link_state(board, port, sim::rig_now_us(), state, camera_port);
        return state;
    }
    std::string status() { return rig().status_json(); }

private:
    sim::testing::TempFolder folder_{"qvr-siso-rig"};
    std::unique_ptr<sim::testing::ServedRig> served_;
};

// The value the camera's frame generator gives pixel (x, y) of frame f:
// (x + 16 y + f + seed) mod 2^bits (no timestamp, no stuck pixels).
inline std::uint32_t reference_pixel(const sim::FrameSettings& s, std::uint32_t x, std::uint32_t y,
                                     std::uint64_t frame, unsigned bits) {
    const std::uint64_t v = x + 16ull * y + frame + s.seed;
    return static_cast<std::uint32_t>(v & ((1ull << bits) - 1));
}

// The runtime's entry points, bound by name from build/lib.
struct SisoRuntime {
    platform::SharedLibrary fg_lib = platform::SharedLibrary::load("fglib5.dll");
    platform::SharedLibrary sgc_lib = platform::SharedLibrary::load("siso_genicam.dll");

    template <typename F> F fg(const char* name) const { return fg_lib.function<F>(name); }
    template <typename F> F sgc(const char* name) const { return sgc_lib.function<F>(name); }

    bool loaded() const { return fg_lib.valid() && sgc_lib.valid(); }

    Fg_InitEx_t InitEx = fg<Fg_InitEx_t>("Fg_InitEx");
    Fg_Init_t Init = fg<Fg_Init_t>("Fg_Init");
    Fg_FreeGrabber_t FreeGrabber = fg<Fg_FreeGrabber_t>("Fg_FreeGrabber");
    Fg_getSystemInformation_t getSystemInformation =
        fg<Fg_getSystemInformation_t>("Fg_getSystemInformation");
    Fg_findApplet_t findApplet = fg<Fg_findApplet_t>("Fg_findApplet");
    Fg_getSWVersion_t getSWVersion = fg<Fg_getSWVersion_t>("Fg_getSWVersion");
    Fg_getParameter_t getParameter = fg<Fg_getParameter_t>("Fg_getParameter");
    Fg_getParameterWithType_t getParameterWithType =
        fg<Fg_getParameterWithType_t>("Fg_getParameterWithType");
    Fg_setParameterWithType_t setParameterWithType =
        fg<Fg_setParameterWithType_t>("Fg_setParameterWithType");
    Fg_getParameterIdByName_t getParameterIdByName =
        fg<Fg_getParameterIdByName_t>("Fg_getParameterIdByName");
    Fg_AllocMemEx_t AllocMemEx = fg<Fg_AllocMemEx_t>("Fg_AllocMemEx");
    Fg_FreeMemEx_t FreeMemEx = fg<Fg_FreeMemEx_t>("Fg_FreeMemEx");
    Fg_getParameterEx_t getParameterEx = fg<Fg_getParameterEx_t>("Fg_getParameterEx");
    Fg_getImagePtrEx_t getImagePtrEx = fg<Fg_getImagePtrEx_t>("Fg_getImagePtrEx");
    Fg_AcquireEx_t AcquireEx = fg<Fg_AcquireEx_t>("Fg_AcquireEx");
    Fg_stopAcquireEx_t stopAcquireEx = fg<Fg_stopAcquireEx_t>("Fg_stopAcquireEx");
    Fg_setStatusEx_t setStatusEx = fg<Fg_setStatusEx_t>("Fg_setStatusEx");
    Fg_getImageEx_t getImageEx = fg<Fg_getImageEx_t>("Fg_getImageEx");

    Sgc_initBoardEx_t initBoardEx = sgc<Sgc_initBoardEx_t>("Sgc_initBoardEx");
    Sgc_freeBoard_t freeBoard = sgc<Sgc_freeBoard_t>("Sgc_freeBoard");
    Sgc_getBoardPropertyWithType_t getBoardProperty =
        sgc<Sgc_getBoardPropertyWithType_t>("Sgc_getBoardPropertyWithType");
    Sgc_setBoardPropertyWithType_t setBoardProperty =
        sgc<Sgc_setBoardPropertyWithType_t>("Sgc_setBoardPropertyWithType");
    Sgc_DirectRegisterReadMem64_t readMem =
        sgc<Sgc_DirectRegisterReadMem64_t>("Sgc_DirectRegisterReadMem64");
    Sgc_DirectRegisterWriteMem64_t writeMem =
        sgc<Sgc_DirectRegisterWriteMem64_t>("Sgc_DirectRegisterWriteMem64");

    // A 32-bit parameter or property, or its failure code in *rc.
    std::uint32_t get(Fg_Struct* board, int parameter, unsigned dma = 0, int* rc = nullptr) const {
        std::uint32_t v = 0;
        const int r = getParameterWithType(board, parameter, &v, dma, FG_PARAM_TYPE_UINT32);
        if (rc != nullptr)
            *rc = r;
        return v;
    }
    int set(Fg_Struct* board, int parameter, std::uint32_t value, unsigned dma = 0) const {
        return setParameterWithType(board, parameter, &value, dma, FG_PARAM_TYPE_UINT32);
    }
    std::uint32_t link_state(SgcBoardHandle* board, unsigned port, int* rc = nullptr) const {
        std::uint32_t v = 99;
        const int r =
            getBoardProperty(board, SGC_PROP_LINK_STATE, &v, SGC_PROPERTY_TYPE_UINT, port);
        if (rc != nullptr)
            *rc = r;
        return v;
    }
    int detection(SgcBoardHandle* board, unsigned port, bool on) const {
        const std::uint32_t v = on ? 1 : 0;
        return setBoardProperty(board, SGC_PROP_LINK_DETECTION, &v, SGC_PROPERTY_TYPE_UINT, port);
    }
};

} // namespace qvr::test
