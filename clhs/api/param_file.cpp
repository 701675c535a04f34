/*
 * Applies the keys of a parsed parameter text to the library's values and returns one report line
 * per value read, in reading order. Numeric keys are read with ParamText::number; those with a
 * floor go through read_at_least, and absent keys leave the current value. Only with a transfer
 * destination are DataFormat and Transmit read, by raw substring searches in which later matches
 * override earlier ones.
 */
#include "clhs/api/param_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qvr::clhs {
namespace {

struct Report {
    std::vector<std::string> lines;
    // Lines longer than 255 characters are cut by vsnprintf; the format attribute, which counts
    // the implicit this as argument 1, lets the compiler check each call's arguments.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        lines.emplace_back(text);
    }
};

// A signed setting with a lower limit: the value read, raised to `least`.
void read_at_least(const ParamText& text, const char* name, std::int32_t least, std::int32_t& value,
                   Report& report, const char* line) {
    if (const auto n = text.number(name)) {
        // Example: IMAGE_WAIT_TIME=0 stores max(0, 2) = 2, while INT32_MIN as the floor keeps
        // every value.
        value = std::max(n->as_int32(), least);
        // The value is passed twice so that formats with both %d and 0x%x show it signed and in
        // hex.
        report.add(line, value, static_cast<unsigned>(value));
    }
}

} // namespace

std::vector<std::string> apply_param_text(const ParamText& text, ParamValues& values,
                                          std::uint32_t& general_bits, transferpar* transfer) {
    Report report;
    if (const auto n = text.number("GENERAL")) {
        general_bits = n->bits();
        report.add("general_bits set to 0x%x", general_bits);
    }
    if (const auto n = text.number("BUFFERENTRY_COUNT")) {
        // No floor here: a zero or negative count is stored as read.
        values.bufferentry_count = n->as_int32();
        report.add("bufferentry_count set to %d", values.bufferentry_count);
    }
    read_at_least(text, "IMAGE_WAIT_TIME", 2, values.image_wait_time, report,
                  "image_wait_time_set set to %d 0x%x");
    read_at_least(text, "THREAD_PRIORITY", INT32_MIN, values.thread_priority, report,
                  "thread_priority set to %d 0x%x");
    if (const auto n = text.number("MAXMEM_CONT")) {
        // MAXMEM_CONT=128 becomes 128 << 20 = 134217728 bytes; widening to 64 bits before the
        // shift keeps 4096 MB and more from overflowing.
        values.maxmem_cont = std::uint64_t{n->bits()} << 20;
        report.add("maxmem_driver set to %dMB", n->as_int32());
    }
    if (const auto n = text.number("MINBUF_CONT")) {
        values.minbuf_cont = n->as_int32();
        // The report names the value minbuf_driver when it was written in hex and minbuf_cont
        // otherwise; the value stored is the same.
        report.add(n->hex ? "minbuf_driver set to %d 0x%x" : "minbuf_cont set to %d 0x%x",
                   values.minbuf_cont, static_cast<unsigned>(values.minbuf_cont));
    }
    read_at_least(text, "MAXBUF_CONT", INT32_MIN, values.maxbuf_cont, report,
                  "maxbuf_driver set to %d 0x%x");
    // "100 or less becomes 100" is the same as "at least 100".
    read_at_least(text, "ACQUIRE_WAITTIME", 100, values.acquire_waittime, report,
                  "acquire_waittime set to %d 0x%x");
    read_at_least(text, "INIT_MUTEX_WAITTIME", 100, values.init_mutex_waittime, report,
                  "init_mutex_waittime set to %d 0x%x");
    read_at_least(text, "PORT_MUTEX_WAITTIME", 50, values.port_mutex_waittime, report,
                  "port_mutex_waittime set to %d 0x%x");
    read_at_least(text, "ACQ_MUTEX_WAITTIME", 200, values.acq_mutex_waittime, report,
                  "acq_mutex_waittime set to %d 0x%x");
    read_at_least(text, "ACQ_MUTEX_RETRY", 0, values.acq_mutex_retry, report,
                  "acq_mutex_retry set to %d 0x%x");
    read_at_least(text, "TESTIMAGE", INT32_MIN, values.testimage, report,
                  "testimage set to %d 0x%x");

    if (transfer != nullptr) {
        report.add("get file Parameters for all Boards");
        // Form by form, each later match overriding; "DATAFORMAT=" also
        // matches inside "CLDATAFORMAT=", and a decimal read of "0X..." gives 0.
        bool format_read = false;
        auto take = [&format_read](auto v, std::uint32_t& into) {
            if (v) {
                // A negative decimal wraps in the cast: -1 is stored as 0xFFFFFFFF.
                into = static_cast<std::uint32_t>(*v);
                format_read = true;
            }
        };
        // Example: CLDATAFORMAT=0x10 gives 0 from this read and 16 from the hex one, then 0 and 16
        // again from the DATAFORMAT= pair, which matches inside the same text, so 16 is kept.
        take(text.decimal_after("CLDATAFORMAT="), transfer->DataFormat);
        take(text.hex_after("CLDATAFORMAT=0X"), transfer->DataFormat);
        take(text.decimal_after("DATAFORMAT="), transfer->DataFormat);
        take(text.hex_after("DATAFORMAT=0X"), transfer->DataFormat);
        if (format_read)
            report.add("file DataFormat %d 0x%x", static_cast<int>(transfer->DataFormat),
                       transfer->DataFormat);
        // Reset so that the Transmit report follows only the CLTRANSMIT keys.
        format_read = false;
        take(text.decimal_after("CLTRANSMIT="), transfer->Transmit);
        take(text.hex_after("CLTRANSMIT=0X"), transfer->Transmit);
        if (format_read)
            report.add("file Transmit %d 0x%x", static_cast<int>(transfer->Transmit),
                       transfer->Transmit);
    }
    return report.lines;
}

} // namespace qvr::clhs
