// The acquisition thread protocol of the port base: hand-over, wait and
// cancel of caller buffers, the buffer status words, the first buffer of a
// split image, and the end of the acquire thread within and beyond its limit.
#include "scripted_grabber.h"
#include "test_log.h"
#include "tests/support/manual_waits.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

constexpr int kWait = 10000; // generous: the images are there at once
constexpr ErrorWord kTimedOut = 0xA0332005;

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::uint32_t limit_ms = 10000) {
    const std::uint32_t start = platform::tick_count();
    while (!done()) {
        if (platform::ticks_since(start) > limit_ms) {
            return false;
        }
        platform::sleep_ms(1);
    }
    return true;
}

ScriptedFrame frame(std::uint8_t fill) {
    return {std::vector<std::uint8_t>(16, fill)};
}

using Buffer = std::array<std::uint8_t, 16>;

bool filled_with(const Buffer& b, std::uint8_t value) {
    return std::all_of(b.begin(), b.end(), [value](std::uint8_t x) { return x == value; });
}

class AcquireTest : public ::testing::Test {
protected:
    // 4 x 2 pixels of 16 bits: 16 bytes per image and port, with `divisor`
    // ports sharing an image.
    void start(int divisor = 1) {
        port_.set_log(&log_.log());
        ASSERT_EQ(port_.set_acquire_size(4, 2 * divisor, divisor), QVR_NOERROR);
        ASSERT_EQ(port_.dma_length, 16);
        ASSERT_EQ(port_.begin_acquire_thread(), QVR_NOERROR);
        ASSERT_EQ(port_.start_acquisition(), QVR_NOERROR);
    }
    void SetUp() override { buffer_.fill(0xEE); }

    TestLog log_{LOG_ERROR | LOG_INFO | kLogDetail};
    ManualWaits waits_;
    ScriptedPort port_{0, 1, kaya_rules(), waits_};
    Buffer buffer_;
};

TEST_F(AcquireTest, NothingPendingIsAnsweredAtOnce) {
    start();
    const std::uint32_t begin = platform::tick_count();
    EXPECT_EQ(port_.wait_acquire_buffer(60000), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(port_.cancel_acquire_buffer(60000), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_LT(platform::ticks_since(begin), 30000u); // neither waited its 60 s
}

TEST(AcquireWithoutThreadTest, BufferBeforeTheThreadStarted) {
    struct Case {
        bool answer_zero;
        ErrorWord set, wait, cancel;
    };
    const Case cases[] = {
        {false, QVR_ERROR_DRIVER_NOTINIT, QVR_ERROR_DRIVER_NOBUFFER_PENDING,
         QVR_ERROR_DRIVER_NOBUFFER_PENDING},
        {true, QVR_NOERROR, QVR_NOERROR, QVR_NOERROR},
    };
    for (const Case& c : cases) {
        ManualWaits waits;
        ScriptedPort port(0, 0, kaya_rules(), waits);
        port.answer_zero_without_thread = c.answer_zero;
        Buffer b{};
        EXPECT_EQ(port.set_acquire_buffer(b.data()), c.set) << c.answer_zero;
        EXPECT_EQ(port.wait_acquire_buffer(0), c.wait) << c.answer_zero;
        EXPECT_EQ(port.cancel_acquire_buffer(0), c.cancel) << c.answer_zero;
        EXPECT_EQ(port.polls(), 0);
    }
}

TEST_F(AcquireTest, DeliveredImageIsCopiedAndReleased) {
    start();
    port_.push_frame(frame(0x11));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.get_acquire_status(), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x11));
    EXPECT_EQ(port_.released(), std::vector<std::int64_t>{1});
    // Given back: nothing is pending any more.
    EXPECT_EQ(port_.wait_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    // The next buffer gets the next image.
    port_.push_frame(frame(0x22));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x22));
    EXPECT_EQ(port_.released(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(AcquireTest, ImageFailuresBecomeTheBufferStatus) {
    struct Case {
        const char* name;
        ScriptedFrame frame;
        ErrorWord copy_result;
        ErrorWord status;
        bool copied;   // the caller's buffer holds the image
        bool released; // the grabber got its buffer back
    };
    const Case cases[] = {
        {"short image",
         {std::vector<std::uint8_t>(16, 0x31), 8},
         0,
         QVR_ERROR_DRIVER_BUFFER_DMASIZE,
         false,
         true},
        {"vendor failure",
         {{}, 0, 0, QVR_ERROR_DRIVER_SYSERROR},
         0,
         QVR_ERROR_DRIVER_SYSERROR,
         false,
         false},
        {"failure without a word",
         {{}, 0, 0, QVR_ERROR_DRIVER_BUFFER_PENDING},
         0,
         QVR_ERROR_DRIVER_IOFAILURE,
         false,
         false},
        {"overrun image",
         {std::vector<std::uint8_t>(16, 0x33), 0, QVR_ERROR_DRIVER_BUFFER_OVERRUN},
         0,
         QVR_ERROR_DRIVER_BUFFER_OVERRUN,
         true,
         true},
        {"copy refused", frame(0x34), 0xA0332001, 0xA0332001, false, true},
    };
    start();
    // Taken by the acquire thread, and taken at once by set_acquire_buffer
    // when the grabber holds the image already: the same words either way.
    for (bool ready : {false, true}) {
        port_.answers_ready = ready;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ready ? ", ready" : ", through the thread"));
            buffer_.fill(0xEE);
            port_.copy_result = c.copy_result;
            const std::size_t released = port_.released().size();
            const int polls = port_.polls();
            port_.push_frame(c.frame);
            ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
            ASSERT_EQ(port_.wait_acquire_buffer(ready ? 0 : kWait), QVR_NOERROR);
            EXPECT_EQ(port_.get_acquire_status(), c.status);
            EXPECT_EQ(!filled_with(buffer_, 0xEE), c.copied);
            EXPECT_EQ(port_.released().size(), released + (c.released ? 1 : 0));
            EXPECT_EQ(port_.polls() == polls, ready) << "the thread polled";
        }
        EXPECT_EQ(log_.count("Cscripted_port::image_acquire: port[0.1] m_port_id[-1] missing bytes "
                             "8 lines 1 (8 bytes)"),
                  ready ? 2 : 1)
            << log_.text();
    }
}

TEST_F(AcquireTest, CancelWithZeroReturnsAtOnceAndTheNextWaitGivesTheBufferBack) {
    start();
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    EXPECT_EQ(port_.cancel_acquire_buffer(0), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    EXPECT_TRUE(filled_with(buffer_, 0xEE));
    // Neither the cancel nor a late ImageDoneEvent of the cancelled buffer
    // reaches the next one: it waits for its own image.
    Buffer next;
    next.fill(0xEE);
    ASSERT_EQ(port_.set_acquire_buffer(next.data()), QVR_NOERROR);
    port_.late_image_done();
    EXPECT_EQ(port_.wait_acquire_buffer(100), kTimedOut);
    EXPECT_EQ(port_.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_PENDING);
    port_.push_frame(frame(0x44));
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.get_acquire_status(), QVR_NOERROR);
    EXPECT_TRUE(filled_with(next, 0x44));
}

TEST_F(AcquireTest, CancelOrStopWhileTheThreadPollsGivesTheBufferBack) {
    start();
    for (bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop_acquisition" : "cancel_acquire_buffer");
        const int polls = port_.polls();
        ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
        ASSERT_TRUE(eventually([&] { return port_.polls() > polls; }));
        if (by_stop) {
            ASSERT_EQ(port_.stop_acquisition(), QVR_NOERROR);
            EXPECT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
        } else {
            EXPECT_EQ(port_.cancel_acquire_buffer(kWait), QVR_NOERROR);
        }
        EXPECT_EQ(port_.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
        EXPECT_TRUE(filled_with(buffer_, 0xEE));
        EXPECT_EQ(port_.wait_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
        // The port serves the next buffer as usual.
        port_.push_frame(frame(0x55));
        ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
        ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
        EXPECT_EQ(port_.get_acquire_status(), QVR_NOERROR);
        EXPECT_TRUE(filled_with(buffer_, 0x55));
        buffer_.fill(0xEE);
    }
}

TEST_F(AcquireTest, BufferFilledInTheCallersThreadIsWaitedForLikeAnyOther) {
    start();
    port_.complete_at_once(QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_OVERRUN);
    EXPECT_EQ(port_.wait_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(port_.polls(), 0); // the acquire thread had nothing to do
    // The thread serves the next hand-over as usual.
    port_.push_frame(frame(0x61));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x61));
}

// A grabber that holds the next image already: set_acquire_buffer takes and
// copies it itself, so the buffer is done before the call returns; with
// nothing ready the acquire thread waits for the image as before.
TEST_F(AcquireTest, AReadyImageIsTakenInTheCallersThread) {
    start();
    port_.answers_ready = true;
    port_.push_frame(frame(0x91));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x91));
    EXPECT_EQ(port_.released(), std::vector<std::int64_t>{1});
    ASSERT_EQ(port_.wait_acquire_buffer(0), QVR_NOERROR) << "done already";
    EXPECT_EQ(port_.get_acquire_status(), QVR_NOERROR);
    EXPECT_EQ(port_.wait_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(port_.polls(), 0);

    buffer_.fill(0xEE);
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    port_.push_frame(frame(0x94));
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.get_acquire_status(), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x94));
    EXPECT_GT(port_.polls(), 0);
}

// Parts of a split image start together through the ports' threads (the
// first-buffer rule), so their buffers never take a ready image.
TEST_F(AcquireTest, BuffersOfASplitImageWaitForTheAcquireThread) {
    start(2);
    port_.answers_ready = true;
    ASSERT_EQ(port_.set_acquire_buffer(nullptr), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    port_.push_frame(frame(0x95));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x95));
    EXPECT_EQ(port_.ready_asks(), 0);
    EXPECT_GT(port_.polls(), 0);
}

TEST_F(AcquireTest, WaitTimeoutLeavesTheBufferPending) {
    start();
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    EXPECT_EQ(port_.wait_acquire_buffer(50), kTimedOut);
    EXPECT_EQ(port_.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_PENDING);
    port_.push_frame(frame(0x66));
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.get_acquire_status(), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x66));
}

TEST_F(AcquireTest, FirstEmptyBufferOfASplitImageIsGivenBackAtOnce) {
    start(2);
    ASSERT_EQ(port_.set_acquire_buffer(nullptr), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.frames_taken(), 0); // no image was waited for
    EXPECT_EQ(log_.count("set fake ImageDoneEvent"), 1);
    // The buffer with data that follows gets the first image.
    port_.push_frame(frame(0x71));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x71));
    // Later empty buffers are no first buffer: they take an image and copy nothing.
    port_.push_frame(frame(0x72));
    ASSERT_EQ(port_.set_acquire_buffer(nullptr), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.frames_taken(), 2);
    EXPECT_EQ(port_.copies(), 1);
    EXPECT_EQ(log_.count("set fake ImageDoneEvent"), 1);
}

TEST_F(AcquireTest, EmptyBufferOfAWholeImageTakesAnImage) {
    start(1);
    port_.answers_ready = true; // the thread takes it all the same
    port_.push_frame(frame(0x81));
    ASSERT_EQ(port_.set_acquire_buffer(nullptr), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.frames_taken(), 1);
    EXPECT_EQ(port_.copies(), 0);
    EXPECT_EQ(port_.ready_asks(), 0);
    EXPECT_EQ(log_.count("set fake ImageDoneEvent"), 0);
}

TEST_F(AcquireTest, CancelDuringTheFirstBufferWaitCancelsAndStartsAgain) {
    start(2);
    ASSERT_EQ(port_.set_acquire_buffer(nullptr), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    ASSERT_EQ(port_.get_acquire_status(), QVR_NOERROR);
    // The grabber is stopped while the thread waits for the buffer with data.
    ASSERT_EQ(port_.stop_acquisition(), QVR_NOERROR);
    ASSERT_TRUE(eventually(
        [&] { return port_.get_acquire_status() == QVR_ERROR_DRIVER_BUFFER_CANCELLED; }));
    // After the restart the first empty buffer is given back at once again.
    ASSERT_EQ(port_.start_acquisition(), QVR_NOERROR);
    ASSERT_EQ(port_.set_acquire_buffer(nullptr), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_EQ(port_.frames_taken(), 0);
    EXPECT_EQ(log_.count("set fake ImageDoneEvent"), 2);
}

TEST_F(AcquireTest, EndWithinTheLimitGivesThePendingBufferBack) {
    start();
    EXPECT_EQ(port_.begin_acquire_thread(), QVR_NOERROR); // already running: no second thread
    EXPECT_TRUE(log_.has("already running"));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    EXPECT_EQ(port_.end_acquire_thread(), QVR_NOERROR);
    EXPECT_FALSE(port_.acquire_thread_running());
    const auto ended = log_.lines_with(
        "Cscripted_port::end_acquire_thread port[0.1] m_port_id[-1] wait for thread");
    ASSERT_EQ(ended.size(), 1u) << log_.text();
    EXPECT_TRUE(ended[0].ends_with(" done")) << ended[0];
    EXPECT_TRUE(log_.has("Thread is closing"));
    EXPECT_EQ(port_.get_acquire_status(), QVR_ERROR_DRIVER_BUFFER_CANCELLED);
    EXPECT_EQ(port_.wait_acquire_buffer(0), QVR_ERROR_DRIVER_NOBUFFER_PENDING);
    EXPECT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_ERROR_DRIVER_NOTINIT);
    EXPECT_EQ(port_.end_acquire_thread(), QVR_NOERROR); // a second end has nothing to do
    // A new thread serves as before.
    ASSERT_EQ(port_.begin_acquire_thread(), QVR_NOERROR);
    port_.push_frame(frame(0x91));
    ASSERT_EQ(port_.set_acquire_buffer(buffer_.data()), QVR_NOERROR);
    ASSERT_EQ(port_.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_TRUE(filled_with(buffer_, 0x91));
}

TEST(AcquireEndTest, ThreadStuckInTheVendorBeyondTheLimit) {
    TestLog log(LOG_ERROR | LOG_INFO);
    ScaledWaits waits(0.001); // the 10 s limit becomes 10 ms
    ScriptedPort port(1, 0, kaya_rules(), waits);
    port.set_log(&log.log());
    ASSERT_EQ(port.set_acquire_size(4, 2, 1), QVR_NOERROR);
    ASSERT_EQ(port.begin_acquire_thread(), QVR_NOERROR);
    port.hold_polls(true);
    Buffer b;
    b.fill(0xEE);
    ASSERT_EQ(port.set_acquire_buffer(b.data()), QVR_NOERROR);
    ASSERT_TRUE(eventually([&] { return port.polls() > 0; }));

    EXPECT_EQ(port.end_acquire_thread(), QVR_NOERROR); // not reported
    const auto ended = log.lines_with("wait for thread");
    ASSERT_EQ(ended.size(), 1u) << log.text();
    EXPECT_TRUE(ended[0].ends_with(" failed")) << ended[0];
    EXPECT_FALSE(port.acquire_thread_running());
    // While the old thread still hangs, no second one is started beside it.
    EXPECT_EQ(port.begin_acquire_thread(), QVR_ERROR_DRIVER_SYSERROR);

    // Once the vendor call returns, the thread gives the buffer back and ends.
    port.hold_polls(false);
    ASSERT_TRUE(eventually([&] { return port.begin_acquire_thread() == QVR_NOERROR; }));
    EXPECT_EQ(b[0], 0xEE);
    port.push_frame(frame(0xA1));
    ASSERT_EQ(port.set_acquire_buffer(b.data()), QVR_NOERROR);
    ASSERT_EQ(port.wait_acquire_buffer(kWait), QVR_NOERROR);
    EXPECT_TRUE(filled_with(b, 0xA1));
}

} // namespace
} // namespace qvr::test
