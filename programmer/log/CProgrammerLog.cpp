#include "programmer/log/CProgrammerLog.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace qvr {

namespace {

// Length of `text` cut to at most `max` bytes without splitting a UTF-8
// sequence.
std::size_t utf8_cut(const char* text, std::size_t len, std::size_t max) {
    if (len <= max)
        return len;
    // text[max] is the first byte left out; when it continues a sequence,
    // drop that sequence whole.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Appends printf output to a fixed line buffer; the buffer never overruns
// and the caller learns when the text was cut.
class LineBuffer {
public:
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        addv(fmt, ap);
        va_end(ap);
    }
    void addv(const char* fmt, va_list ap) {
        if (full_)
            return;
        va_list copy;
        va_copy(copy, ap);
        const int need = std::vsnprintf(nullptr, 0, fmt, copy);
        va_end(copy);
        if (need <= 0)
            return;
        if (len_ + static_cast<std::size_t>(need) <= kLogLineMax) {
            std::vsnprintf(buf_ + len_, sizeof(buf_) - len_, fmt, ap);
            len_ += static_cast<std::size_t>(need);
            return;
        }
        // Too long: format into a scratch string and keep what fits.
        std::string scratch(static_cast<std::size_t>(need) + 1, '\0');
        std::vsnprintf(scratch.data(), scratch.size(), fmt, ap);
        append_cut(scratch.data(), static_cast<std::size_t>(need));
    }
    void text(const char* s) { append_cut(s, std::strlen(s)); }
    std::string_view view() const { return {buf_, len_}; }

private:
    void append_cut(const char* s, std::size_t n) {
        const std::size_t room = kLogLineMax - len_;
        const std::size_t take = utf8_cut(s, n, room);
        std::memcpy(buf_ + len_, s, take);
        len_ += take;
        if (take < n)
            full_ = true;
    }

    char buf_[kLogLineMax + 1] = {};
    std::size_t len_ = 0;
    bool full_ = false;
};

void write_stdout(std::string_view line) {
    if (!line.empty()) // an empty view may carry no pointer at all
        std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

std::string RotatedLogName(const std::string& file_name, int year, int month, int day, int hour,
                           int minute, int second, int millisecond) {
    // Only a dot in the last path component starts an extension: a dot in a
    // folder name must not cut the path.
    std::string base = file_name;
    const std::size_t slash = base.find_last_of('/');
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        base.erase(dot);
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), "_%04d-%02d-%02d_%02d_%02d_%02d_%03d.log", year, month,
                  day, hour, minute, second, millisecond);
    return base + suffix;
}

CProgrammerLog::CProgrammerLog(const std::string& path)
    : file_name_(path.empty() ? std::string(kLogDefaultName) : path) {
    frequency_ = platform::performance_frequency();
    if (frequency_ == 0)
        frequency_ = 1;
    previous_counter_ = platform::performance_counter();
    file_ = platform::File::open_or_create(file_name_);
    if (file_.valid()) {
        const platform::DateTime t = platform::local_now();
        char header[96];
        const int n =
            std::snprintf(header, sizeof(header),
                          "QVR Programmer logfile started at %02d:%02d:%02d %02d.%02d.%04d\r\n\r\n",
                          t.hour, t.minute, t.second, t.day, t.month, t.year);
        AppendLocked(header, static_cast<std::size_t>(n));
    }
    Write(kLogInfo, "log_bits 0x%x", log_bits_);
}

CProgrammerLog::~CProgrammerLog() {
    Close();
}

void CProgrammerLog::SetLogBits(std::uint32_t bits) {
    std::lock_guard lock(mutex_);
    log_bits_ = bits;
}

std::uint32_t CProgrammerLog::GetLogBits() const {
    std::lock_guard lock(mutex_);
    return log_bits_;
}

bool CProgrammerLog::Enabled(std::uint32_t level) const {
    if (level == kLogStdout)
        return false;
    if (level == 0)
        level = kLogError;
    std::lock_guard lock(mutex_);
    return (level & log_bits_) != 0;
}

bool CProgrammerLog::IsOpen() const {
    std::lock_guard lock(mutex_);
    return file_.valid();
}

void CProgrammerLog::Write(std::uint32_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    WriteV(level, fmt, ap);
    va_end(ap);
}

void CProgrammerLog::WriteV(std::uint32_t level, const char* fmt, va_list ap) {
    if (level == kLogStdout) {
        write_stdout({});
        return;
    }
    if (!Enabled(level))
        return;
    // Format before taking the lock: a long message does not hold up the
    // other thread, and the message text is the caller's own.
    LineBuffer msg;
    if (fmt)
        msg.addv(fmt, ap);
    WriteLine(level, std::string(msg.view()).c_str());
}

void CProgrammerLog::WriteW(std::uint32_t level, const char16_t* text) {
    if (level == kLogStdout) {
        write_stdout({});
        return;
    }
    if (!Enabled(level))
        return;
    const std::u16string_view wide = text ? std::u16string_view(text) : std::u16string_view();
    WriteLine(level, platform::utf16_to_utf8(wide).c_str());
}

void CProgrammerLog::WriteLine(std::uint32_t level, const char* message) {
    const std::uint64_t counter = platform::performance_counter();
    if (level == 0)
        level = kLogError;
    std::lock_guard lock(mutex_);
    if ((level & log_bits_) == 0)
        return;
    LineBuffer line;
    if (log_bits_ & kLogTime) {
        const platform::DateTime t = platform::local_now();
        line.add("%02d:%02d:%02d.%03d ", t.hour, t.minute, t.second, t.millisecond);
    }
    const std::uint64_t diff = counter >= previous_counter_ ? counter - previous_counter_ : 0;
    previous_counter_ = counter;
    if (log_bits_ & kLogDelta) {
        // Microseconds first, so the thousandths of a millisecond are exact.
        const std::uint64_t us =
            static_cast<std::uint64_t>(static_cast<long double>(diff) * 1000000.0L / frequency_);
        line.add("%6d.%03dms ", static_cast<int>((us / 1000) % 1000000),
                 static_cast<int>(us % 1000));
    }
    if (level & kLogError)
        line.text("ERROR ");
    line.text(message);

    const std::string_view text = line.view();
    if (level & kLogStdout)
        write_stdout(text);
    if (file_.valid()) {
        std::string out(text);
        out += "\r\n";
        AppendLocked(out.data(), out.size());
    }
}

void CProgrammerLog::AppendLocked(const char* data, std::size_t size) {
    // Another run of the program may have appended meanwhile: always write
    // at the end, in one piece.
    if (file_.seek(0, platform::SeekFrom::End))
        file_.write(data, size);
}

void CProgrammerLog::Close() {
    std::lock_guard lock(mutex_);
    if (!file_.valid())
        return;
    const std::uint64_t length = file_.seek(0, platform::SeekFrom::End).value_or(0);
    const platform::DateTime t = platform::local_now();
    char footer[160];
    const int n = std::snprintf(
        footer, sizeof(footer), "\r\nLogging ended %02d:%02d.%02d %02d.%02d.%04d\r\n%s\r\n\r\n",
        t.hour, t.minute, t.second, t.day, t.month, t.year, std::string(77, '-').c_str());
    file_.write(footer, static_cast<std::size_t>(n));
    file_.flush();
    file_.close();
    if (length > kLogRotateSize) {
        const platform::DateTime r = platform::local_now();
        // A failing rename leaves the file as it is.
        platform::rename_file(file_name_, RotatedLogName(file_name_, r.year, r.month, r.day, r.hour,
                                                         r.minute, r.second, r.millisecond));
    }
}

} // namespace qvr
