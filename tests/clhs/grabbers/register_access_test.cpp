// Register access over the back-end's raw transport: big-endian camera
// registers, unchanged bytes for plain reads and writes, zeroed buffers and
// the back-end's word on failure, and the camera's port id.
#include "scripted_grabber.h"
#include "tests/support/manual_waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qvr::test {
namespace {

using namespace qvr::clhs;

// Each test gets a fresh port for grabber 3, port 1, with kaya_rules() and manual waits; the
// "port[3.1]" in PortIdNamesThePort comes from these two numbers.
class RegisterTest : public ::testing::Test {
protected:
    ManualWaits waits_;
    // Declared after waits_ so that waits_ is already constructed when the port's constructor
    // receives it by reference.
    ScriptedPort port_{3, 1, kaya_rules(), waits_};
};

TEST_F(RegisterTest, DwordAndUint64AreBigEndian) {
    struct Case {
        std::array<std::uint8_t, 4> bytes;
        std::int32_t value;
    };
    // The last two rows check the sign: FF FF FF FE reads as -2 in two's complement, and a leading
    // 0x80 with three zero bytes gives INT32_MIN, so the first byte holds the most significant
    // bits.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x02}, 2},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {{0xFF, 0xFF, 0xFF, 0xFE}, -2},
        {{0x80, 0x00, 0x00, 0x00}, INT32_MIN},
    };
    for (const Case& c : cases) {
        // Every case reuses 0x10178; set_register overwrites the same four addresses each time.
        port_.set_register(0x10178, {c.bytes.begin(), c.bytes.end()});
        std::int32_t value = 0;
        ASSERT_EQ(port_.read_mem_dword(0x10178, &value), QVR_NOERROR);
        EXPECT_EQ(value, c.value);
        // Writing the value back gives the same bytes.
        ASSERT_EQ(port_.write_mem_dword(0x20000, c.value), QVR_NOERROR);
        // The dword write turns the host value back into camera order: 0x12345678 is stored as 12
        // 34 56 78 at 0x20000.
        EXPECT_EQ(port_.register_bytes(0x20000, 4),
                  std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    }
    // Eight bytes with the first one most significant read as 0x0102030405060708.
    port_.set_register(0x1001C, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    std::uint64_t wide = 0;
    ASSERT_EQ(port_.read_mem_uint64(0x1001C, &wide), QVR_NOERROR);
    EXPECT_EQ(wide, 0x0102030405060708u);
}

TEST_F(RegisterTest, PlainReadAndWriteMoveBytesUnchanged) {
    // The port gives these bytes no meaning; read_mem must return them in the order they were
    // written, with no swapping, unlike the dword and uint64 calls.
    const std::uint8_t telegram[] = {0x03, 0x10, 0x11, 0x00, 0x01, 0x02, 0x03, 0x04, 0x2A};
    ASSERT_EQ(port_.write_mem(0x40000, sizeof telegram, telegram), QVR_NOERROR);
    std::uint8_t answer[9] = {};
    // length goes in and out: it asks for 9 bytes, and the port sets it to the number that
    // arrived.
    std::uint32_t length = sizeof answer;
    ASSERT_EQ(port_.read_mem(0x40000, &length, answer), QVR_NOERROR);
    EXPECT_EQ(length, sizeof answer);
    EXPECT_EQ(std::memcmp(answer, telegram, sizeof answer), 0);
}

TEST_F(RegisterTest, FailureZeroesTheBufferAndKeepsTheBackEndsWord) {
    for (ErrorWord word : {QVR_ERROR_DRIVER_IOFAILURE, QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE,
                           ErrorWord{0xA0332005}}) {
        // With access_failure set, raw_read fills the buffer with 0x5A before it returns. The
        // buffer starts at 0xAA, so forty zeros show that read_mem wiped both patterns.
        port_.access_failure = word;
        std::uint8_t buffer[40];
        std::memset(buffer, 0xAA, sizeof buffer);
        std::uint32_t length = sizeof buffer;
        EXPECT_EQ(port_.read_mem(0x40000, &length, buffer), word);
        EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0), 40);
        // Starting at 77 lets the zero after the failed read show that the value was overwritten.
        std::int32_t dword = 77;
        EXPECT_EQ(port_.read_mem_dword(0x10004, &dword), word);
        EXPECT_EQ(dword, 0);
        std::uint64_t wide = 77;
        EXPECT_EQ(port_.read_mem_uint64(0x10004, &wide), word);
        EXPECT_EQ(wide, 0u);
        EXPECT_EQ(port_.write_mem(0x40000, 4, buffer), word);
        EXPECT_EQ(port_.write_mem_dword(0x10014, 1), word);
    }
}

TEST_F(RegisterTest, ShortReadIsReportedByLengthOrRefusedForNumbers) {
    port_.set_register(0x10004, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02});
    // raw_read now delivers 2 bytes fewer than asked: an 8-byte read returns 6 bytes and sets
    // length to 6.
    port_.short_by = 2;
    std::uint8_t buffer[8] = {};
    std::uint32_t length = sizeof buffer;
    ASSERT_EQ(port_.read_mem(0x10004, &length, buffer), QVR_NOERROR);
    EXPECT_EQ(length, 6u); // the caller sees what arrived
    // A number of which bytes are missing is no number.
    std::int32_t dword = 5;
    // The dword read gets 2 of its 4 bytes. The back-end reports success, yet the call answers
    // IOFAILURE and zeroes the value.
    EXPECT_EQ(port_.read_mem_dword(0x10004, &dword), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_EQ(dword, 0);
    std::uint64_t wide = 5;
    EXPECT_EQ(port_.read_mem_uint64(0x10004, &wide), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_EQ(wide, 0u);
}

TEST_F(RegisterTest, PortIdNamesThePort) {
    // Before any successful read, port_id is -1.
    EXPECT_EQ(port_.port_id, -1);
    port_.access_failure = QVR_ERROR_DRIVER_IOFAILURE;
    EXPECT_EQ(port_.read_port_id(), QVR_ERROR_DRIVER_IOFAILURE);
    EXPECT_EQ(port_.port_id, -1);
    // A failed read leaves both the id and the name as they were.
    EXPECT_STREQ(port_.port_name, "");
    port_.access_failure = 0;
    // The port id register holds a big-endian 1.
    port_.set_register(kSbrmPortId, {0x00, 0x00, 0x00, 0x01});
    ASSERT_EQ(port_.read_port_id(), QVR_NOERROR);
    EXPECT_EQ(port_.port_id, 1);
    // The name joins the grabber and port numbers passed to the constructor with the id just read.
    EXPECT_STREQ(port_.port_name, "port[3.1] m_port_id[1]");
}

} // namespace
} // namespace qvr::test
