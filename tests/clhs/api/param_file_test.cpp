/*
 * Feeds short parameter texts through apply_param_text and checks the values, general bits,
 * transfer parameters and report lines it produces. Each test builds a Read with read(), which
 * parses one string into fresh defaults, then compares fields and looks up exact report lines with
 * has_line(). The cases cover defaults, lower limits, hex and decimal spellings, repeated keys,
 * comments, and transfer keys that are read only when a destination is given.
 */
#include "clhs/api/param_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qvr::clhs {
namespace {

// Everything one parse yields; values start at ParamValues defaults and transfer at zero, so keys
// the text leaves out read back as those starting values.
struct Read {
    ParamValues values;
    std::uint32_t general_bits = 0;
    transferpar transfer{0, 0};
    std::vector<std::string> lines;
};

// Passes the transfer destination only when with_transfer is set; with nullptr the transfer keys
// are not applied and report no lines.
Read read(const char* file, bool with_transfer = false) {
    Read r;
    r.lines = apply_param_text(ParamText(file), r.values, r.general_bits,
                               with_transfer ? &r.transfer : nullptr);
    return r;
}

// Matches a whole report line exactly, so a line differing only in its hex part does not count.
bool has_line(const Read& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

// With no keys nothing is reported, and these numbers are the defaults the other tests measure
// against.
TEST(ParamFile, EmptyFileKeepsEveryDefault) {
    const Read r = read("");
    EXPECT_EQ(r.general_bits, 0u);
    EXPECT_EQ(r.values.bufferentry_count, 32);
    EXPECT_EQ(r.values.image_wait_time, 2);
    EXPECT_EQ(r.values.maxmem_cont, 64u * 1024 * 1024);
    EXPECT_EQ(r.values.minbuf_cont, 4);
    EXPECT_EQ(r.values.maxbuf_cont, 512);
    EXPECT_EQ(r.values.acquire_waittime, 100);
    EXPECT_EQ(r.values.init_mutex_waittime, 100);
    EXPECT_EQ(r.values.port_mutex_waittime, 50);
    EXPECT_EQ(r.values.acq_mutex_waittime, 200);
    EXPECT_EQ(r.values.acq_mutex_retry, 3);
    EXPECT_TRUE(r.lines.empty());
}

// One key per file: get picks the field, and a null line means no report line at all. For example,
// IMAGE_WAIT_TIME=1 reads back 2, ACQUIRE_WAITTIME=50 reads 100, and ACQ_MUTEX_RETRY=-1 reads 0.
TEST(ParamFile, KeysLimitsAndReportLines) {
    struct Case {
        const char* file;
        std::int32_t (*get)(const Read&);
        std::int32_t expected;
        const char* line;
    };
    const Case cases[] = {
        {"general=0x10", [](const Read& r) { return static_cast<std::int32_t>(r.general_bits); },
         0x10, "general_bits set to 0x10"},
        {"//IMAGE_WAIT_TIME=9\r\n", [](const Read& r) { return r.values.image_wait_time; }, 2,
         nullptr},
        {"IMAGE_WAIT_TIME=1", [](const Read& r) { return r.values.image_wait_time; }, 2,
         "image_wait_time_set set to 2 0x2"},
        {"MAXBUF_CONT=64 // fewer buffers", [](const Read& r) { return r.values.maxbuf_cont; }, 64,
         "maxbuf_driver set to 64 0x40"},
        {"ACQUIRE_WAITTIME=50", [](const Read& r) { return r.values.acquire_waittime; }, 100,
         "acquire_waittime set to 100 0x64"},
        {"ACQUIRE_WAITTIME=101", [](const Read& r) { return r.values.acquire_waittime; }, 101,
         "acquire_waittime set to 101 0x65"},
        {"PORT_MUTEX_WAITTIME=0X10", [](const Read& r) { return r.values.port_mutex_waittime; }, 50,
         "port_mutex_waittime set to 50 0x32"},
        {"INIT_MUTEX_WAITTIME=99", [](const Read& r) { return r.values.init_mutex_waittime; }, 100,
         "init_mutex_waittime set to 100 0x64"},
        {"ACQ_MUTEX_WAITTIME=250", [](const Read& r) { return r.values.acq_mutex_waittime; }, 250,
         "acq_mutex_waittime set to 250 0xfa"},
        {"ACQ_MUTEX_RETRY=-1", [](const Read& r) { return r.values.acq_mutex_retry; }, 0,
         "acq_mutex_retry set to 0 0x0"},
        {"BUFFERENTRY_COUNT=5\r\nBUFFERENTRY_COUNT=7",
         [](const Read& r) { return r.values.bufferentry_count; }, 5, "bufferentry_count set to 5"},
        {"MINBUF_CONT=0x8", [](const Read& r) { return r.values.minbuf_cont; }, 8,
         "minbuf_driver set to 8 0x8"},
        {"MINBUF_CONT=8", [](const Read& r) { return r.values.minbuf_cont; }, 8,
         "minbuf_cont set to 8 0x8"},
        {"MAXMEM_CONT=128",
         [](const Read& r) { return static_cast<std::int32_t>(r.values.maxmem_cont >> 20); }, 128,
         "maxmem_driver set to 128MB"},
        {"THREAD_PRIORITY=-2", [](const Read& r) { return r.values.thread_priority; }, -2,
         "thread_priority set to -2 0xfffffffe"},
        {"TESTIMAGE=3", [](const Read& r) { return r.values.testimage; }, 3,
         "testimage set to 3 0x3"},
    };
    // SCOPED_TRACE names the failing file text, since all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Read r = read(c.file);
        EXPECT_EQ(c.get(r), c.expected);
        if (c.line != nullptr) {
            // On failure, prints the first line actually reported, to show what came instead.
            EXPECT_TRUE(has_line(r, c.line)) << (r.lines.empty() ? "(no line)" : r.lines.front());
        } else {
            EXPECT_TRUE(r.lines.empty());
        }
    }
}

// 8192 MB is 8192 << 20 = 2^33 bytes, more than 32 bits hold, so this fails if the budget is
// computed in 32 bits.
TEST(ParamFile, LargeMemoryBudgetDoesNotWrap) {
    EXPECT_EQ(read("MAXMEM_CONT=8192").values.maxmem_cont, 8192ull << 20);
}

struct TransferCase {
    const char* file;
    std::uint32_t data_format;
    std::uint32_t transmit;
};

// Each case parses with a destination and expects the format and transmit fields, with 0 where the
// text leaves a field unset.
TEST(ParamFile, TransferParametersOnlyWithADestination) {
    const TransferCase cases[] = {
        {"CLDATAFORMAT=0X100", 0x100, 0}, // decimal read gives 0, the hex read overrides
        {"CLDATAFORMAT=2", 2, 0},
        {"DATAFORMAT=0x201", 0x201, 0},
        {"CLDATAFORMAT=1\r\nDATAFORMAT=2", 1,
         0}, // "DATAFORMAT=" matches inside CLDATAFORMAT= first
        {"CLTRANSMIT=0x301", 0, 0x301},
        {"CLTRANSMIT=257", 0, 257},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Read r = read(c.file, true);
        EXPECT_EQ(r.transfer.DataFormat, c.data_format);
        EXPECT_EQ(r.transfer.Transmit, c.transmit);
        // The header line is reported whenever a destination is given, even for empty text.
        EXPECT_TRUE(has_line(r, "get file Parameters for all Boards"));
    }
    // Report lines give each value in decimal and hex: 0X100 is 256 and 0x300 is 768.
    const Read r = read("CLDATAFORMAT=0X100\r\nCLTRANSMIT=0x300", true);
    EXPECT_TRUE(has_line(r, "file DataFormat 256 0x100"));
    EXPECT_TRUE(has_line(r, "file Transmit 768 0x300"));
    // The same valid key without a destination leaves no report line.
    const Read without = read("CLDATAFORMAT=0X100", false);
    EXPECT_TRUE(without.lines.empty());
}

} // namespace
} // namespace qvr::clhs
