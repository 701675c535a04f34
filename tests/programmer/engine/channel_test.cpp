/*
 * Checks CCamUpdate_if, the channel that passes request telegrams to a CInterfaceDll entry, over
 * the recording test library. The library's shared RecState lists every export called with its
 * arguments and lets a test set the results returned by open, device-check and command calls. The
 * fixture loads the library, zeroes the record, opens the entry and resets the call count, so each
 * test sees only the calls made through the channel.
 */
#include "programmer/engine/CCamUpdate_if.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "platform/library.h"
#include "programmer/interface/CInterfaceDll.h"
#include "tests/programmer/interface/recording_lib.h"

using namespace qvr;

namespace {

// The channel over an entry of the recording interface library.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fn = lib_.function<Rec_State_t>("Rec_State");
        ASSERT_NE(fn, nullptr) << "recording library not found";
        rec_ = fn();
        // Zeroing before the entry opens sets every scripted result to 0 and clears calls left by
        // earlier tests.
        std::memset(rec_, 0, sizeof(*rec_));
        ASSERT_TRUE(dll_.IsLoaded());
        ASSERT_EQ(dll_.Open(), QVR_NOERROR);
        // The open's own calls are not counted.
        rec_->ncalls = 0;
    }
    // The export names called since the last Clear, in order.
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        for (int i = 0; i < rec_->ncalls; ++i)
            out.emplace_back(rec_->calls[i].fn);
        return out;
    }
    ErrorWord Send(CCamUpdate& ch, std::uint32_t timeout) {
        // A 5-byte GET_CAMERA_TYPE request with a 23-byte answer buffer; only the timeout varies
        // between sends.
        const telegram::Request req(telegram::GET_CAMERA_TYPE, 5);
        std::uint8_t answer[23];
        return ch.SendCommand(req.data(), 5, answer, sizeof(answer), timeout);
    }

    platform::SharedLibrary lib_ = platform::SharedLibrary::load("qvr_test_recif.dll");
    RecState* rec_ = nullptr;
    CInterfaceDll dll_{"qvr_test_recif.dll", "jov_usb Port2"};
};

// Five sends with timeouts 200, 200, 5000, 5000, 200 cause three Set_Timeouts calls, one before
// each change, and five Control_Command calls.
TEST_F(ChannelTest, LibraryTimeoutIsSetOnlyWhenItChanges) {
    CCamUpdate_if ch(&dll_);
    EXPECT_EQ(Send(ch, 200), QVR_NOERROR);
    EXPECT_EQ(Send(ch, 200), QVR_NOERROR);
    EXPECT_EQ(Send(ch, 5000), QVR_NOERROR);
    EXPECT_EQ(Send(ch, 5000), QVR_NOERROR);
    EXPECT_EQ(Send(ch, 200), QVR_NOERROR);
    const std::vector<std::string> expected = {"Set_Timeouts", "Control_Command", "Control_Command",
                                               "Set_Timeouts", "Control_Command", "Control_Command",
                                               "Set_Timeouts", "Control_Command"};
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(rec_->calls[0].value, 200u);
    EXPECT_EQ(rec_->calls[0].size, 4u);
    EXPECT_EQ(rec_->calls[3].value, 5000u);
    EXPECT_EQ(ch.StoredTimeout(), 200u);
    // The answer size travels to the library as given.
    EXPECT_EQ(rec_->calls[1].size, 23u);
    EXPECT_EQ(rec_->calls[1].value, 5u);
}

// CloseCamera also closes the entry's camera and makes every send fail without a library call,
// whatever the timeout. Reconnect returns the failing call's word and stays closed while the
// device check or the open fails; once both succeed the channel works again.
TEST_F(ChannelTest, ClosedChannelRefusesUntilReconnected) {
    CCamUpdate_if ch(&dll_);
    ASSERT_EQ(Send(ch, 200), QVR_NOERROR);
    EXPECT_EQ(ch.CloseCamera(), QVR_NOERROR);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_FALSE(dll_.HasCamera());
    rec_->ncalls = 0;
    EXPECT_EQ(Send(ch, 200), QVR_ERROR_PROG_CHANNEL_CLOSED);
    EXPECT_EQ(Send(ch, 700), QVR_ERROR_PROG_CHANNEL_CLOSED);
    EXPECT_TRUE(Calls().empty());

    // The camera is not back yet: still closed.
    rec_->check_result = 0x80332006u;
    EXPECT_EQ(ch.Reconnect(), 0x80332006u);
    EXPECT_TRUE(ch.IsClosed());
    rec_->check_result = 0;
    rec_->open_result = 0x80332001u;
    EXPECT_EQ(ch.Reconnect(), 0x80332001u);
    EXPECT_TRUE(ch.IsClosed());
    rec_->open_result = 0;

    rec_->ncalls = 0;
    EXPECT_EQ(ch.Reconnect(), QVR_NOERROR);
    EXPECT_FALSE(ch.IsClosed());
    const std::vector<std::string> reconnect = {"Check_Device_Availability", "Open_Cam",
                                                "Control_Command"};
    EXPECT_EQ(Calls(), reconnect); // the open reads the serial number
    // The device check is made for board 2.
    EXPECT_EQ(rec_->calls[0].board, 2u);
    EXPECT_EQ(Send(ch, 200), QVR_NOERROR);
}

TEST_F(ChannelTest, ErrorsOfTheEntryPassThrough) {
    CCamUpdate_if ch(&dll_);
    rec_->command_result = 0x80332015u;
    EXPECT_EQ(Send(ch, 200), 0x80332015u);
    rec_->command_result = 0;
    // A closed camera below an open channel: the entry's own word.
    dll_.Close();
    EXPECT_EQ(Send(ch, 200), QVR_PROG_NOT_ALLOWED);
}

// Without an entry, sends and reconnects return all ones; closing still succeeds and turns later
// sends into the closed-channel error.
TEST(ChannelWithoutEntry, AnswersAllOnes) {
    CCamUpdate_if ch;
    std::uint8_t req[5] = {0x10, 0x01, 5, 0, 0};
    std::uint8_t answer[23];
    EXPECT_EQ(ch.SendCommand(req, 5, answer, 23, 200), 0xFFFFFFFFu);
    EXPECT_EQ(ch.Reconnect(), 0xFFFFFFFFu);
    EXPECT_EQ(ch.CloseCamera(), QVR_NOERROR);
    EXPECT_EQ(ch.SendCommand(req, 5, answer, 23, 200), QVR_ERROR_PROG_CHANNEL_CLOSED);
}

} // namespace
