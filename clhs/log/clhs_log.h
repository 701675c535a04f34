// The log of the CLHS library: one text log shared by every process that loads
// the library. A named shared block ("<module>_logmem") carries the file name,
// the settings and the running counters; every process appends its lines to
// the same file; an optional log thread per process flushes the file after a
// number of lines and rotates it (copy to a time-stamped file, then cut) when
// it has grown beyond a limit. Logging to the file happens only when the file
// exists: nothing creates it.
//
// One Cclhs_log per process (the library frame owns it; grabbers, ports and
// the device-control object borrow it). All members may be called from any
// thread.
#pragma once

#include "common/qvr_error.h"
#include "platform/file.h"
#include "platform/shared_memory.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qvr::clhs {

// Bits of log_bits and of the level of a message.
inline constexpr std::uint32_t LOG_ERROR = 0x1; // level: "ERROR: " prefix
inline constexpr std::uint32_t LOG_INFO = 0x2;
inline constexpr std::uint32_t LOG_ID = 0x800;       // "0x%04x " caller id
inline constexpr std::uint32_t LOG_TIME = 0x1000;    // local time
inline constexpr std::uint32_t LOG_DELTA = 0x2000;   // time since the previous line of any process
inline constexpr std::uint32_t LOG_THREAD = 0x4000;  // thread id
inline constexpr std::uint32_t LOG_CPU = 0x8000;     // processor number
inline constexpr std::uint32_t LOG_TRACE = 0x100000; // the log library's own trace and notes
inline constexpr std::uint32_t LOG_PRIORITY = 0x200000; // priority class + thread priority
inline constexpr std::uint32_t LOG_STDOUT = 0x1000000;  // level: also to standard output

inline constexpr std::size_t kLogMemSize = 3852;
inline constexpr std::size_t kLogNameSize = 260;
inline constexpr std::uint32_t kLogOpenExisting = 3; // creation disposition
inline constexpr std::uint32_t kLogOpenAlways = 4;
inline constexpr std::uint32_t kLogFileFlags = 0x8000080; // flags and attributes
inline constexpr const char* kLogLibraryVersion = "1,1,0,23";
// get_logparam: the parameter file cannot be opened or read.
inline constexpr ErrorWord kLogParamFileError =
    common_error(kDeviceNone, kLayerNone, QVR_ERROR_FILEACCESS);
static_assert(kLogParamFileError == 0xA0000004u);

// The two records of the shared block, little-endian as the machine.
struct LogGlobalPar {
    std::uint32_t Log_Opened; // processes that have started the log
    std::uint32_t line_count; // lines since the last flush request
    std::uint32_t copylen;    // bytes since the last rotation
    std::uint32_t reserved;
    std::int64_t previous_counter; // performance counter of the last line of any process
    char log_file_name[kLogNameSize];
    char log_folder[kLogNameSize];
    char module_name[kLogNameSize];
};
struct LogGlobalControlPar {
    std::uint32_t creation_disposition;
    std::uint32_t flags_and_attributes;
    std::uint32_t log_bits;
    std::uint32_t log_filelen;
    std::uint32_t log_flushlines;
    std::uint32_t log_thread_enable;
    char alternative_file_name[3000];
};
inline constexpr std::size_t kLogControlOffset = 808;
static_assert(sizeof(LogGlobalPar) == kLogControlOffset);
static_assert(offsetof(LogGlobalPar, log_file_name) == 24);
static_assert(offsetof(LogGlobalPar, log_folder) == 284);
static_assert(offsetof(LogGlobalPar, module_name) == 544);
static_assert(sizeof(LogGlobalControlPar) == 3024);
static_assert(kLogControlOffset + sizeof(LogGlobalControlPar) <= kLogMemSize);

#if defined(__GNUC__)
#define QVR_LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QVR_LOG_PRINTF(fmt, args)
#endif

class Cclhs_log {
public:
    Cclhs_log();
    ~Cclhs_log(); // ends the log of this object when it is still started
    Cclhs_log(const Cclhs_log&) = delete;
    Cclhs_log& operator=(const Cclhs_log&) = delete;

    // Reads LOGGING, LOGTHREAD, FLUSHLINES, LOGFILELEN (hexadecimal 0x... or
    // decimal) and LOGFILEPATH from the parameter file; absent keys keep their
    // settings. 0, or kLogParamFileError when the file cannot be read.
    ErrorWord get_logparam(const char* path);
    // Prepares the two version lines written after every start block and rotation.
    void set_loginfo(const char* name, const char* version, const char* description,
                     const char* date);
    // Starts the log in this process under the module name `name`.
    void init_logging(const char* name);
    std::uint32_t get_logbits() const { return log_bits_.load(); }
    void set_logbits(std::uint32_t bits) { log_bits_.store(bits); }
    // Writes one line (level 0 counts as LOG_ERROR).
    void log_print(std::uint32_t level, std::uint16_t id, const char* format, ...)
        QVR_LOG_PRINTF(4, 5);
    void vlog_print(std::uint32_t level, std::uint16_t id, const char* format, va_list args);
    // Starts the log thread of this process (once; later calls are counted).
    void init_logthread(int instance);
    // Stops the log thread when the last init_logthread is matched, waiting up to wait_ms.
    void exit_logthread_t(std::uint32_t wait_ms);
    // Ends the log in this process; the last process writes the end line.
    void exit_logging();

    // What the library frame and the tests look at.
    bool file_open() const; // lines go to the file
    std::string file_name() const;
    std::uint32_t log_flushlines() const { return log_flushlines_; }
    std::uint32_t log_filelen() const { return log_filelen_; }
    std::uint32_t log_thread_enable() const { return log_thread_enable_; }
    const std::string& param_log_folder() const { return param_log_folder_; }
    bool created_block() const { return created_; }
    bool log_thread_running() const;

private:
    class WriteLock;

    std::uint32_t logthread();
    platform::File open_log_file() const;
    // Appends under the write lock held by the caller; counts the bytes in copylen.
    void write_counted(platform::File& file, const std::string& text);
    void write_version_lines(platform::File& file);
    void write_note(const std::string& note);
    // True when the file was copied and cut.
    bool rotate(platform::File* truncate_through, bool continued_header, std::uint64_t limit);
    void close_thread_objects();

    // Settings of this process.
    std::atomic<std::uint32_t> log_bits_{LOG_ERROR};
    std::uint32_t log_flushlines_ = 2000;
    std::uint32_t log_filelen_ = 0x400000;
    std::uint32_t log_thread_enable_ = 1;
    std::uint32_t creation_disposition_ = kLogOpenExisting;
    std::uint32_t flags_and_attributes_ = kLogFileFlags;
    std::string param_log_folder_;
    std::string info_line1_;
    std::string info_line2_;
    std::uint64_t frequency_ = 1;

    // Shared block and its records.
    platform::SharedMemory mapping_;
    LogGlobalPar* global_ = nullptr;
    LogGlobalControlPar* control_ = nullptr;
    bool created_ = false;

    // Writing: log_crisec_ orders the threads of this process and guards the
    // file handle and the events; write_mutex_ orders the processes, so that a
    // rotation by one process loses no line of another.
    mutable platform::CriticalSection log_crisec_;
    platform::Mutex write_mutex_;
    mutable bool write_mutex_stuck_ = false; // a wait for it ran out; guarded by log_crisec_
    platform::File file_;
    std::string file_name_;

    // Log thread.
    std::mutex thread_state_; // init_logthread / exit_logthread_t / exit_logging
    int init_count_ = 0;
    platform::Event copy_event_;
    platform::Event flush_event_;
    platform::Event end_event_;
    platform::Event new_name_event_;
    platform::Thread log_thread_;
    platform::File thread_file_; // the log thread's own handle
};

} // namespace qvr::clhs
