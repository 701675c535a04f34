// The programmer's text log: one file that every run appends to, a header and
// a footer per run, one line per message filtered by a level mask, optional
// time columns, and rotation by renaming once the file has grown large.
//
// Everyone who writes holds a borrowed pointer that may be null; "no log"
// means no logging, so callers test the pointer, not the file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file.h"

namespace qvr {

// Levels of a message, and the bits of the mask that enables them.
inline constexpr std::uint32_t kLogError = 0x1;      // line gets "ERROR "
inline constexpr std::uint32_t kLogInfo = 0x2;       // normal information
inline constexpr std::uint32_t kLogDetail = 0x10000; // calls, pointers, steps
inline constexpr std::uint32_t kLogPump = 0x80000;   // message-pump trace
// Format bits of the mask.
inline constexpr std::uint32_t kLogTime = 0x1000;  // local time column
inline constexpr std::uint32_t kLogDelta = 0x2000; // time since the previous line
// Level bit: the line also goes to standard output. A level of exactly this
// value only writes an empty line there.
inline constexpr std::uint32_t kLogStdout = 0x1000000;

inline constexpr std::uint32_t kLogBitsDefault = kLogError | kLogInfo;

// A line holds at most this many bytes before its "\r\n"; longer lines are
// cut (never in the middle of a UTF-8 sequence).
inline constexpr std::size_t kLogLineMax = 499;

// The file grows until a close finds it longer than this; then it is renamed.
inline constexpr std::uint64_t kLogRotateSize = 0x80000;

inline constexpr const char* kLogDefaultName = "qvr_programmer.log";

class CProgrammerLog {
public:
    /// Opens or creates `path` (empty: kLogDefaultName in the current folder)
    /// and appends the header. A file that cannot be opened leaves the log
    /// without file: lines are still formatted and go to standard output
    /// when asked to.
    explicit CProgrammerLog(const std::string& path = {});
    ~CProgrammerLog(); // Close()

    CProgrammerLog(const CProgrammerLog&) = delete;
    CProgrammerLog& operator=(const CProgrammerLog&) = delete;

    void SetLogBits(std::uint32_t bits);
    std::uint32_t GetLogBits() const;

    /// Would a line of this level be written (to file or standard output)?
    bool Enabled(std::uint32_t level) const;

    void Write(std::uint32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void WriteV(std::uint32_t level, const char* fmt, va_list ap);
    /// Wide variant: `text` is a finished message (no format is applied; the
    /// callers format wide texts themselves). It is converted to UTF-8;
    /// unpaired surrogates become U+FFFD.
    void WriteW(std::uint32_t level, const char16_t* text);

    /// Appends the footer, closes the file and renames it when it had grown
    /// beyond kLogRotateSize. Later writes skip the file. Safe to call twice.
    void Close();

    bool IsOpen() const;
    const std::string& FileName() const { return file_name_; }

private:
    void WriteLine(std::uint32_t level, const char* message);
    void AppendLocked(const char* data, std::size_t size);

    std::string file_name_;
    mutable std::mutex mutex_; // one line at a time, from any thread
    platform::File file_;
    std::uint32_t log_bits_ = kLogBitsDefault;
    std::uint64_t frequency_ = 1;
    std::uint64_t previous_counter_ = 0;
};

/// Name a log file gets when it is rotated: `file_name` without the extension
/// of its last path component, plus "_YYYY-MM-DD_hh_mm_ss_mmm.log" of the
/// given local time.
std::string RotatedLogName(const std::string& file_name, int year, int month, int day, int hour,
                           int minute, int second, int millisecond);

} // namespace qvr
