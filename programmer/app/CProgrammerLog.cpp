#include "programmer/app/CProgrammerLog.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "platform/clock.h"

namespace qvr {

namespace {

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

LocalTime local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // std::localtime shares one buffer process-wide; copy it at once. Every
    // caller in this file holds the log's mutex.
    std::tm tm{};
    if (const std::tm* p = std::localtime(&t))
        tm = *p;
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(ms.count() % 1000)};
}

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

// Until the platform layer offers its text conversion.
std::string to_utf8(std::u16string_view w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void write_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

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
    // Append mode: every write lands at the end, even when another run of
    // the program appends to the same file meanwhile.
    file_ = std::fopen(file_name_.c_str(), "ab");
    if (file_) {
        const LocalTime t = local_now();
        std::fprintf(file_, "QVR Programmer logfile started at %02d:%02d:%02d %02d.%02d.%04d\r\n\r\n",
                     t.hour, t.minute, t.second, t.day, t.month, t.year);
        std::fflush(file_);
    }
    Write(kLogInfo, "log_bits 0x%x", log_bits_);
}

CProgrammerLog::~CProgrammerLog() { Close(); }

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
    return file_ != nullptr;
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
    WriteLine(level, to_utf8(wide).c_str());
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
        const LocalTime t = local_now();
        line.add("%02d:%02d:%02d.%03d ", t.hour, t.minute, t.second, t.millisecond);
    }
    const std::uint64_t diff = counter >= previous_counter_ ? counter - previous_counter_ : 0;
    previous_counter_ = counter;
    if (log_bits_ & kLogDelta) {
        // Microseconds first, so the thousandths of a millisecond are exact.
        const std::uint64_t us =
            static_cast<std::uint64_t>(static_cast<long double>(diff) * 1000000.0L / frequency_);
        line.add("%6d.%03dms ", static_cast<int>((us / 1000) % 1000000), static_cast<int>(us % 1000));
    }
    if (level & kLogError)
        line.text("ERROR ");
    line.text(message);

    const std::string_view text = line.view();
    if (level & kLogStdout)
        write_stdout(text);
    if (file_) {
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fwrite("\r\n", 1, 2, file_);
        std::fflush(file_);
    }
}

void CProgrammerLog::Close() {
    std::lock_guard lock(mutex_);
    if (!file_)
        return;
    std::fseek(file_, 0, SEEK_END);
    const long length = std::ftell(file_);
    const LocalTime t = local_now();
    std::fprintf(file_, "\r\nLogging ended %02d:%02d.%02d %02d.%02d.%04d\r\n", t.hour, t.minute,
                 t.second, t.day, t.month, t.year);
    std::fprintf(file_, "%s\r\n\r\n", std::string(77, '-').c_str());
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (length > static_cast<long>(kLogRotateSize)) {
        const LocalTime r = local_now();
        const std::string rotated = RotatedLogName(file_name_, r.year, r.month, r.day, r.hour,
                                                   r.minute, r.second, r.millisecond);
        std::error_code ec;  // a failing rename leaves the file as it is
        std::filesystem::rename(file_name_, rotated, ec);
    }
}

}  // namespace qvr
