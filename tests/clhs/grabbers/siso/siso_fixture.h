// The Silicon Software back-end against the simulated runtime on a private
// rig: a rig served by the test, the runtime loaded through the back-end's
// loader, a board opened on it, a log to read, and a made-up clock whose
// pauses can act on the rig (a link that comes up after the second pause).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clhs/grabbers/siso/Csiso_grabber.h"
#include "clhs/grabbers/siso/Csiso_grabber_port.h"
#include "clhs/grabbers/siso/Csiso_lib.h"
#include "tests/clhs/grabbers/test_log.h"
#include "tests/sim/runtimes/siso/siso_test_rig.h"
#include "tests/support/manual_waits.h"

namespace qvr::test {

using clhs::LOG_ERROR;
using clhs::LOG_INFO;

inline constexpr const char* kDualApplet = "Acq_DualCLHSx1AreaRAW";
inline constexpr ErrorWord kWrongValue = 0xA0332001;
inline constexpr ErrorWord kNoMemory = 0xA0332003;
inline constexpr ErrorWord kNoEntryPoint = 0xA0332007;
inline constexpr std::uint32_t kLinkStateLevel = 0x80000;
inline constexpr std::uint32_t kFillIdleLevel = 0x8;

// A made-up clock: pauses return at once, move the clock by their length and
// run `on_pause` with the pause's number (1, 2, ...).
class ScriptWaits final : public Waits {
public:
    void pause_ms(std::uint32_t ms) override {
        now_.fetch_add(ms);
        const int n = pauses_.fetch_add(1) + 1;
        if (on_pause) {
            on_pause(n);
        }
    }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_.load(); }
    int pauses() const { return pauses_.load(); }
    void restart() {
        now_.store(0);
        pauses_.store(0);
    }

    std::function<void(int)> on_pause;

private:
    std::atomic<std::uint32_t> now_{0};
    std::atomic<int> pauses_{0};
};

// A 2-port camera (serial 6001) on both ports of one AF2 board (serial 4711)
// in its 1-port or 2-port configuration.
inline std::string camera_rig(const std::string& pixel_type, int ports,
                              const std::string& extra = "") {
    const int bits = pixel_type == "mono8" ? 8 : pixel_type == "mono12p" ? 12 : 16;
    return "[board]\nname = siso0\nvendor = siso\ndevice = 0x752\nserial = 4711\n"
           "[camera]\nserial = 6001\ninterface = jov_clhs\ncable0 = siso0:0\ncable1 = siso0:1\n"
           "camera_ports = 2\nconfigs = 1, 2\nactual_config = " +
           std::to_string(ports - 1) + "\nwidth = 64\nheight = 32\npixel_type = " + pixel_type +
           "\nbits_per_pixel = " + std::to_string(bits) + "\n" + extra;
}

class SisoBackend : public ::testing::Test {
protected:
    static constexpr std::uint32_t kLogBits =
        LOG_ERROR | LOG_INFO | clhs::kLogDetail | kLinkStateLevel | kFillIdleLevel;

    // Serves `text`, loads the runtime and creates a grabber for record 0.
    void start(const std::string& text, double scale = 0) {
        rig_ = std::make_unique<SisoRig>(text, scale);
        lib_ = std::make_unique<clhs::Csiso_lib>(waits_);
        lib_->set_log(&log_.log());
        ASSERT_EQ(lib_->LoadLib_fg(), QVR_NOERROR);
        ASSERT_EQ(lib_->LoadLib_sgc(), QVR_NOERROR);
        grabber_ = std::make_unique<clhs::Csiso_grabber>(0, lib_.get(), waits_);
        grabber_->set_log(&log_.log());
    }
    void TearDown() override {
        grabber_.reset();
        lib_.reset();
        rig_.reset();
    }

    // Opens the board as master with both ports and brings the links up.
    void open_master(const char* applet = kDualApplet) {
        ASSERT_EQ(grabber_->Open(0, 2, applet), QVR_NOERROR);
        ASSERT_EQ(grabber_->SgcInitMaster(0), QVR_NOERROR);
    }
    clhs::Csiso_grabber_port& port(int i) { return *grabber_->siso_port(i); }
    void drop_grabber() { grabber_.reset(); }

    SisoRig& rig() { return *rig_; }
    clhs::Csiso_lib& lib() { return *lib_; }
    clhs::Csiso_grabber& grabber() { return *grabber_; }
    TestLog& log() { return log_; }
    ScriptWaits& waits() { return waits_; }

    // A runtime value of the board, read past the back-end.
    std::uint32_t runtime_value(int parameter, unsigned dma = 0) {
        std::uint32_t v = 0;
        EXPECT_EQ(lib_->Fg_getParameterWithType(grabber_->fg_handle(), parameter, &v, dma,
                                                FG_PARAM_TYPE_UINT32),
                  0);
        return v;
    }

private:
    TestLog log_{kLogBits};
    ScriptWaits waits_;
    std::unique_ptr<SisoRig> rig_;
    std::unique_ptr<clhs::Csiso_lib> lib_;
    std::unique_ptr<clhs::Csiso_grabber> grabber_;
};

} // namespace qvr::test
