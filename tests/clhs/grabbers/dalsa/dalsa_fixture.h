// What the DALSA back-end tests share: a private rig served from a thread of
// the test process, the simulated Sapera runtime (build/lib) pointed at it, a
// log of the test's own, and helpers for rig commands and reference frames.
#pragma once

#include "clhs/grabbers/dalsa/Cdalsa_grabber.h"
#include "platform/library.h"
#include "sim/image/delivery.h"
#include "sim/image/frame_generator.h"
#include "sim/rig/machine_client.h"
#include "sim/runtimes/dalsa/diagnostics.h"
#include "tests/clhs/grabbers/test_log.h"
#include "tests/sim/rig_fixture.h"
#include "tests/support/manual_waits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvr::test {

using clhs::Cdalsa_grabber;
using clhs::Cdalsa_grabber_port;
namespace sap = clhs::sapera;

class DalsaRig : public ::testing::Test {
protected:
    // Serves `rig_text` and opens the Sapera manager on it.
    void serve(const std::string& rig_text) {
        rig_ = std::make_unique<sim::testing::ServedRig>(folder_, 0.0, rig_text);
        ASSERT_TRUE(platform::set_env("QVR_SIM_SOCKET", rig_->socket_path));
        ASSERT_NE(sap::runtime(), nullptr) << sap::runtime_problem();
        ASSERT_TRUE(sap::SapManager::Open());
        manager_open_ = true;
    }
    void TearDown() override {
        boards_.clear();
        if (manager_open_) {
            sap::SapManager::Close();
        }
    }

    // A rig command of `qvr-camsim ctl` (link, cable, callfault, imagefault).
    void ctl(const std::string& command) {
        std::string message;
        ASSERT_EQ(rig_->rig->control(command, message), sim::rig::Status::Ok)
            << command << ": " << message;
    }

    // A fault of a camera (`qvr-camsim ctl fault SERIAL ...`).
    void fault(std::uint32_t serial, const std::string& text) {
        std::string message;
        ASSERT_EQ(rig_->rig->fault(serial, text, message), sim::rig::Status::Ok)
            << text << ": " << message;
    }

    // An opened board with `ports` ports (server index `server`). Its pauses
    // (link polls) take no time unless `waits` says otherwise.
    Cdalsa_grabber& open_board(int server, int ports, Waits* waits = nullptr) {
        auto board = std::make_unique<Cdalsa_grabber>(static_cast<int>(boards_.size()),
                                                      waits != nullptr ? *waits : clock_);
        board->set_log(&log_.log());
        EXPECT_EQ(board->Open(server, static_cast<std::uint32_t>(ports)), QVR_NOERROR);
        boards_.push_back(std::move(board));
        return *boards_.back();
    }

    // A board with its master port's objects, as camera discovery leaves it.
    Cdalsa_grabber& scanned_board(int server, int ports) {
        Cdalsa_grabber& board = open_board(server, ports);
        board.start_connection();
        board.wait_connection();
        EXPECT_EQ(board.ScanCamera(), QVR_NOERROR);
        return board;
    }

    // The acquisition parameter this process set last on a port of a server,
    // as the simulated runtime recorded it; nothing when none was set.
    std::optional<std::int32_t> acq_parameter(int server, int port, std::uint32_t number) {
        static const auto get = [] {
            const platform::SharedLibrary lib = platform::SharedLibrary::load(kSaperaClassLibrary);
            return lib.function<QvrSimSaperaAcqParameter_t>(kQvrSimSaperaAcqParameter);
        }();
        std::int32_t value = 0;
        if (get == nullptr || get(server, port, number, &value) == 0) {
            return std::nullopt;
        }
        return value;
    }

    // The rig's frame settings of a board port.
    sim::FrameSettings frame_settings(std::uint32_t board, std::uint32_t port) {
        sim::machine::MachineClient client(rig_->socket_path);
        sim::machine::FrameInfo info;
        EXPECT_TRUE(client.frame_info(board, port, info).ok());
        return info.settings;
    }

    ManualWaits clock_;
    test_support::TempFolder folder_{"dalsa-rig"};
    std::unique_ptr<sim::testing::ServedRig> rig_;
    TestLog log_{clhs::LOG_ERROR | clhs::LOG_INFO | clhs::kLogDetail};
    std::vector<std::unique_ptr<Cdalsa_grabber>> boards_;
    bool manager_open_ = false;
};

// A made-up clock that acts on the rig at given pauses: action k runs when
// pause number k (from 1) is taken.
class ScriptedWaits final : public Waits {
public:
    void pause_ms(std::uint32_t ms) override {
        now_ += ms;
        ++pauses_;
        if (const auto it = actions_.find(pauses_); it != actions_.end()) {
            it->second();
        }
    }
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_; }

    void at_pause(int n, std::function<void()> action) { actions_[n] = std::move(action); }
    int pauses() const { return pauses_; }

private:
    std::uint32_t now_ = 0;
    int pauses_ = 0;
    std::map<int, std::function<void()>> actions_;
};

// Pixel values of one link row of a frame (the camera's truth).
inline std::vector<std::uint16_t> row_values(const sim::Frame& frame, std::uint32_t port,
                                             std::uint32_t row) {
    const sim::LinkStream& s = frame.ports[port];
    const std::uint8_t* in = s.bytes.data() + std::uint64_t{row} * s.row_bytes;
    std::vector<std::uint16_t> v(frame.width);
    if (frame.layout.packed) {
        sim::unpack_row(frame.layout, in, frame.width, v.data());
    } else if (frame.layout.link_bits == 8) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            v[x] = in[x];
        }
    } else {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            v[x] = static_cast<std::uint16_t>(in[2 * x] | (in[2 * x + 1] << 8));
        }
    }
    return v;
}

} // namespace qvr::test
