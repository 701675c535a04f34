// Every vendor call of the Silicon Software back-end failing once at the
// rig: the error word it becomes (or that the failure is only logged), the
// runtime's code in the log, and a board and port that work again after it.
#include <functional>
#include <vector>

#include "tests/clhs/grabbers/siso/siso_fixture.h"

namespace qvr::test {
namespace {

constexpr int kWait = 10000;
constexpr ErrorWord kShort = 0x80332028;

class SisoFaults : public SisoBackend {
protected:
    // A master board with port 0 sized for 64 x 32 Mono8 and its acquire
    // thread running, not acquiring.
    void prepare() {
        rig().control("callfault clear");
        if (grabber().is_open()) {
            ASSERT_EQ(grabber().Close(), QVR_NOERROR);
        }
        open_master();
        clhs::Csiso_grabber_port& p = port(0);
        ASSERT_EQ(p.read_port_id(), QVR_NOERROR);
        p.pixel_type = clhs::PT_MONO8;
        p.bits_per_pixel = 8;
        ASSERT_EQ(p.set_acquire_size(64, 32, 1), QVR_NOERROR);
        ASSERT_EQ(p.begin_acquire_thread(), QVR_NOERROR);
    }
    // One image through port 0: its buffer status.
    ErrorWord image() {
        if (port(0).set_acquire_buffer(buffer_.data()) != QVR_NOERROR ||
            port(0).wait_acquire_buffer(kWait) != QVR_NOERROR) {
            return 1;
        }
        return port(0).get_acquire_status();
    }
    ErrorWord reopen() {
        grabber().Close();
        return grabber().Open(0, 2, kDualApplet);
    }

    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 32);
};

TEST_F(SisoFaults, EachNamedCallFailingOnce) {
    start(camera_rig("mono8", 1));
    auto& g = grabber();
    auto p0 = [&]() -> clhs::Csiso_grabber_port& { return port(0); };
    std::int32_t value = 0;
    const struct {
        const char* call;
        const char* fault; // after "callfault siso0 CALL"
        std::function<ErrorWord()> act;
        ErrorWord expected;
        const char* log_text;
        std::function<ErrorWord()> again; // 0 when the object works again
    } cases[] = {
        {"Fg_InitEx", "rc=-61", [&] { return reopen(); }, QVR_ERROR_DRIVER_NOTINIT,
         "Fg_Init(Acq_DualCLHSx1AreaRAW,0) failed", [&] { return reopen(); }},
        {"Fg_getParameter", "rc=-61",
         [&] { return reopen() == QVR_NOERROR && g.dma_count == 0 ? 0u : 1u; }, QVR_NOERROR,
         "Fg_getParameter(FG_NR_OF_DMAS) failed with -61",
         [&] { return reopen() == QVR_NOERROR && g.dma_count == 2 ? 0u : 1u; }},
        {"Fg_getSystemInformation", "rc=-61",
         [&] { return reopen() == QVR_NOERROR && g.serial_number == 0 ? 0u : 1u; }, QVR_NOERROR,
         "Fg_getSystemInformation(INFO_BOARDSERIALNO) failed with -61",
         [&] { return reopen() == QVR_NOERROR && g.serial_number == 4711 ? 0u : 1u; }},
        {"Sgc_initBoardEx", "rc=-61",
         [&] {
             reopen();
             return g.SgcInitMaster(0);
         },
         QVR_ERROR_DRIVER_NODRIVER, "Sgc_initBoardEx(0x0) failed with -61",
         [&] { return g.SgcInitMaster(0); }},
        {"Sgc_setBoardPropertyWithType", "rc=-61 nth=2",
         [&] {
             p0().Set_Detection(0);
             return p0().Set_Detection(1);
         },
         QVR_ERROR_DRIVER_NODRIVER, "Sgc_setBoardPropertyWithType failed -61",
         [&] { return p0().Set_Detection(1); }},
        {"Sgc_getBoardPropertyWithType", "rc=-61", [&] { return g.Wait_Port_Connection(0); },
         QVR_ERROR_DRIVER_NODRIVER, "Sgc_getBoardPropertyWithType failed -61",
         [&] { return g.Wait_Port_Connection(0); }},
        {"Sgc_DirectRegisterReadMem64", "rc=-61",
         [&] { return p0().read_mem_dword(0x10004, &value); }, QVR_ERROR_DRIVER_IOFAILURE,
         "Sgc_DirectRegisterReadMem failed with -61",
         [&] { return p0().read_mem_dword(0x10004, &value); }},
        {"Sgc_DirectRegisterWriteMem64", "rc=-61", [&] { return p0().write_mem_dword(0x10000, 5); },
         QVR_ERROR_DRIVER_IOFAILURE, "Sgc_DirectRegisterWriteMem failed with -61",
         [&] { return p0().write_mem_dword(0x10000, 5); }},
        // The DMA timeout is only logged.
        {"Fg_setParameterWithType", "rc=-61", [&] { return p0().set_acquire_size(64, 16, 1); },
         QVR_NOERROR, "FG_TIMEOUT failed -61", [&] { return p0().set_acquire_size(64, 32, 1); }},
        // The read-back of FG_WIDTH (after FG_FORMAT) fails the size.
        {"Fg_getParameterWithType", "rc=-61 nth=2",
         [&] { return p0().set_acquire_size(64, 16, 1); }, QVR_ERROR_DRIVER_IOFAILURE,
         "read FG_WIDTH failed -61", [&] { return p0().set_acquire_size(64, 16, 1); }},
        // Six buffers wanted: 6, 5 and 4 fail, 3 is below the least.
        {"Fg_AllocMemEx", "rc=-61 times=3",
         [&] {
             p0().act_bufnum = 6;
             return p0().set_acquire_size(64, 16, 1);
         },
         kNoMemory, "Fg_AllocMemEx(...,4096,4) failed",
         [&] {
             const ErrorWord e = p0().set_acquire_size(64, 16, 1);
             return e == QVR_NOERROR && p0().allocated_buffers == 6 ? e : 1u;
         }},
        // One failure: five buffers instead of six, and five it stays.
        {"Fg_AllocMemEx", "rc=-61",
         [&] {
             p0().act_bufnum = 6;
             const ErrorWord e = p0().set_acquire_size(64, 16, 1);
             return e == QVR_NOERROR && p0().act_bufnum == 5 ? e : 1u;
         },
         QVR_NOERROR, "Fg_AllocMemEx(...,6144,6) failed", [&] { return p0().start_acquisition(); }},
        {"Fg_AcquireEx", "rc=-61", [&] { return p0().start_acquisition(); },
         QVR_ERROR_DRIVER_SYSERROR, "Fg_AcquireEx failed with -61",
         [&] { return p0().start_acquisition(); }},
        {"Fg_stopAcquireEx", "rc=-61",
         [&] {
             p0().start_acquisition();
             return p0().stop_acquisition();
         },
         QVR_ERROR_DRIVER_SYSERROR, "Fg_stopAcquireEx(STOP_ASNC) failed with -61",
         [&] { return p0().stop_acquisition(); }},
        // A failed wait for an image unblocks the ring and polls again.
        {"Fg_getImageEx", "rc=-61",
         [&] {
             p0().start_acquisition();
             return image();
         },
         QVR_NOERROR, "Fg_getImageEx failed with -61 UNBLOCK_ALL", [&] { return image(); }},
        {"Fg_getParameterEx", "rc=-61",
         [&] {
             p0().start_acquisition();
             return image();
         },
         kShort, "FG_TRANSFER_LEN of image 1 failed -61", [&] { return image(); }},
        {"Fg_getImagePtrEx", "rc=-61",
         [&] {
             p0().start_acquisition();
             return image();
         },
         QVR_ERROR_DRIVER_IOFAILURE, "no address for image 1", [&] { return image(); }},
        {"Fg_setStatusEx", "rc=-61",
         [&] {
             p0().start_acquisition();
             return image();
         },
         QVR_NOERROR, "FG_UNBLOCK 1 failed with -61", [&] { return image(); }},
        // Failures while closing are logged; the board closes.
        {"Fg_FreeMemEx", "rc=-61", [&] { return g.Close(); }, QVR_NOERROR,
         "Fg_FreeMemEx failed -61", [&] { return reopen(); }},
        {"Sgc_freeBoard", "rc=-61", [&] { return g.Close(); }, QVR_NOERROR,
         "Sgc_freeBoard failed -61", [&] { return reopen(); }},
        // A board that could not be freed stays open; the next close frees it.
        {"Fg_FreeGrabber", "rc=-61", [&] { return g.Close() | (g.is_open() ? 0 : 1u); },
         QVR_NOERROR, "Fg_FreeGrabber failed -61",
         [&] { return g.Close() | (g.is_open() ? 1u : 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        prepare();
        TestLog case_log(LOG_ERROR | LOG_INFO);
        g.set_log(&case_log.log());
        ASSERT_TRUE(rig().control(std::string("callfault siso0 ") + c.call + " " + c.fault));
        EXPECT_EQ(c.act(), c.expected);
        EXPECT_TRUE(case_log.has(c.log_text)) << case_log.text();
        EXPECT_EQ(c.again(), QVR_NOERROR) << "usable again";
        g.set_log(&log().log());
        if (grabber().is_open()) {
            port(0).stop_acquisition();
        }
    }
}

} // namespace
} // namespace qvr::test
