/*
 * Tests the telegram helpers. A telegram holds a two-byte code and a two-byte length, both little
 * endian, then parameters from offset 4, and ends in a checksum byte equal to the sum of all
 * earlier bytes modulo 256. Request builds and seals outgoing telegrams, while seal, checksum_ok,
 * classify_answer and answer_error_word check answers.
 */
#include "common/qvr_telegram.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvr::telegram {
namespace {

// seal writes the sum of the first four bytes, 0x10+0x01+0x05+0x00 = 0x16, into the last byte,
// index 4.
TEST(Telegram, ChecksumOfCameraTypeRequest) {
    const std::uint8_t req[] = {0x10, 0x01, 0x05, 0x00};
    EXPECT_EQ(checksum(req), 0x16);
    Request r(GET_CAMERA_TYPE, 5);
    r.seal();
    EXPECT_EQ(r.data()[4], 0x16);
    EXPECT_TRUE(checksum_ok(r.span()));
}

TEST(Telegram, ChecksumIsAPlainSumModulo256) {
    std::vector<std::uint8_t> bytes(511, 0xFF);
    // The sum 511 * 0xFF = 130305 leaves 1 after division by 256, so the checksum is 0x01. An
    // empty span gives 0.
    EXPECT_EQ(checksum(bytes), static_cast<std::uint8_t>(511u * 0xFFu));
    EXPECT_EQ(checksum({}), 0);
}

// A length of 269 = 0x010D is stored as 0D 01. The value 0x00012300 at offset 4 becomes 00 23 01
// 00, and u32 returns the request, so calls can be chained.
TEST(Telegram, RequestLayoutIsLittleEndian) {
    Request r(WRITE_FLASH, 13 + 256);
    r.u32(4, 0x00012300).u32(8, 0x000123FF);
    EXPECT_EQ(r.size(), 269u);
    const std::uint8_t head[] = {0x03, 0x11, 0x0D, 0x01, 0x00, 0x23, 0x01, 0x00, 0xFF, 0x23, 0x01};
    for (std::size_t i = 0; i < sizeof head; ++i)
        EXPECT_EQ(r.data()[i], head[i]) << i;
    EXPECT_EQ(length_of(r.span()), 269);
}

// A u32 at offset 5 would cover byte 8, which is the checksum of a 9-byte telegram, and a u16 at
// offset 2 would overwrite the length. Both writes are dropped. Sizes outside the allowed range
// are clamped to kMinLength and kMaxLength.
TEST(Telegram, RequestNeverWritesOverItsChecksumOrHeader) {
    Request r(GET_INFO_STRING, 9);
    r.u32(4, 0x01020304);
    r.u32(5, 0xFFFFFFFF); // would reach the checksum byte: refused
    r.u16(2, 0xFFFF);     // header is not a parameter: refused
    EXPECT_EQ(get_u32(r.data() + 4), 0x01020304u);
    EXPECT_EQ(length_of(r.span()), 9);
    Request tiny(0x1234, 2);
    EXPECT_EQ(tiny.size(), kMinLength);
    Request huge(0x1234, 4096);
    EXPECT_EQ(huge.size(), kMaxLength);
}

// seal reads the length from bytes 2 and 3. It refuses a length of 4, a length larger than the
// buffer (7 in 5 bytes), and 512. It writes the checksum at index length-1, so the byte at index
// length keeps its 0x11.
TEST(Telegram, SealRefusesBadLengthFields) {
    struct Case {
        std::uint16_t length;
        std::size_t buffer;
        bool ok;
    } cases[] = {{5, 5, true}, {4, 8, false},     {7, 5, false},
                 {7, 9, true}, {512, 600, false}, {511, 511, true}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> t(c.buffer, 0x11);
        put_u16(t.data() + 2, c.length);
        EXPECT_EQ(seal(t), c.ok) << c.length << "/" << c.buffer;
        if (c.ok) {
            EXPECT_TRUE(checksum_ok(t));
            if (c.buffer > c.length) {
                EXPECT_EQ(t[c.length], 0x11) << "wrote past its length";
            }
        }
    }
}

// Only the answer code is compared with the request. 0x0190 is good, 0x01D0 is its error form,
// 0x0191 is a mismatch, and 0x0110 and 0x0150 are no acknowledgement.
TEST(Telegram, AnswerClassification) {
    struct Case {
        std::uint16_t request, answer;
        AnswerKind kind;
    } cases[] = {
        {GET_CAMERA_TYPE, 0x0190, AnswerKind::Good},
        {GET_CAMERA_TYPE, 0x01D0, AnswerKind::Error},
        {GET_CAMERA_TYPE, 0x0191, AnswerKind::Mismatch},
        {GET_CAMERA_TYPE, 0x0110, AnswerKind::NoAck},
        {GET_CAMERA_TYPE, 0x0150, AnswerKind::NoAck},
        {CLOSE_DEVICE, 0x0083, AnswerKind::Good},
        {SWITCH_BOOT_MODE, 0x18C4, AnswerKind::Error},
        {ARM_CAMERA, 0x0A94, AnswerKind::Good},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_answer(c.request, c.answer), c.kind) << std::hex << c.answer;
}

TEST(Telegram, ErrorWordOfAnErrorAnswer) {
    // Bytes 4 to 7 hold the error word in little endian, 20 10 00 80 = 0x80001020. A span shorter
    // than 8 bytes, or an answer that is not an error, yields 0.
    std::uint8_t ans[9] = {0xD0, 0x01, 0x09, 0x00, 0x20, 0x10, 0x00, 0x80, 0};
    EXPECT_EQ(answer_error_word(GET_CAMERA_TYPE, ans), QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
    EXPECT_EQ(answer_error_word(GET_CAMERA_TYPE, std::span(ans, 7)), 0u); // too short
    ans[0] = 0x90;
    EXPECT_EQ(answer_error_word(GET_CAMERA_TYPE, ans), 0u); // a good answer
}

// checksum_ok uses the length field, 23, and compares the sum of bytes 0 to 21 with byte 22. It
// ignores bytes past that length and fails when the length exceeds the 40 bytes received.
TEST(Telegram, ChecksumOkUsesTheAnswersOwnLength) {
    std::vector<std::uint8_t> ans(40, 0);
    put_u16(ans.data(), 0x0190);
    put_u16(ans.data() + 2, 23);
    ans[22] = checksum(std::span(ans).first(22));
    ans[30] = 0x55; // beyond the answer: not counted
    EXPECT_TRUE(checksum_ok(ans));
    ans[10] ^= 1;
    EXPECT_FALSE(checksum_ok(ans));
    put_u16(ans.data() + 2, 41); // longer than what arrived
    EXPECT_FALSE(checksum_ok(ans));
}

TEST(Telegram, BootSwitchGuardRoundTrips) {
    const std::uint32_t tick = 0xDEADBEEF;
    const std::uint32_t g = boot_switch_guard(tick, kSwitchTargetBootloader);
    // The guard is tick ^ target ^ constant, so XOR with the tick and the target gives back the
    // constant.
    EXPECT_EQ(g ^ tick ^ kSwitchTargetBootloader, kBootSwitchGuardConstant);
    EXPECT_NE(g, boot_switch_guard(tick, kSwitchTargetApplication));
}

} // namespace
} // namespace qvr::telegram
