#include "clhs/log/clhs_log.h"

#include "clhs/api/param_text.h"

#include "common/number.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace qvr::clhs {

using platform::DateTime;
using platform::File;
using platform::WaitResult;

namespace {

// Windows' NORMAL_PRIORITY_CLASS: the priority column keeps its shape, and
// Linux has no priority classes of processes.
constexpr unsigned kPriorityClass = 0x20;
// A line waits this long for another process's write (or rotation) to end.
// A peer that keeps the mutex longer is stuck (stopped in a debugger, hung in
// a write): lines then stop waiting for it until it is seen free again.
constexpr std::uint32_t kWriteMutexWaitMs = 250;
constexpr std::uint32_t kLogThreadWaitMs = 30000;
constexpr const char* kLogLibraryDate = __DATE__;
const std::string kDashes(72, '-');

std::string format(const char* fmt, ...) QVR_LOG_PRINTF(1, 2);
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0) {
        return {};
    }
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

void copy_text(char (&field)[kLogNameSize], const std::string& text) {
    std::size_t n = std::min(text.size(), kLogNameSize - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

template <std::size_t N> std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string stamp_text(const DateTime& t) {
    return format("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
}

// "<name without extension>_YYYY-MM-DD_hh_mm_ss_mmm<extension>", with "_<n>"
// after the time stamp for the n-th clash with an existing copy.
std::string rotated_name(const std::string& name, const DateTime& t, int clash) {
    std::size_t slash = name.find_last_of('/');
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        dot = name.size();
    }
    std::string stamp = format("_%04d-%02d-%02d_%02d_%02d_%02d_%03d", t.year, t.month, t.day,
                               t.hour, t.minute, t.second, t.millisecond);
    if (clash > 0) {
        stamp += format("_%d", clash);
    }
    return name.substr(0, dot) + stamp + name.substr(dot);
}

// A new file for the copy: never one that exists, so two rotations in the
// same millisecond (of any processes) never write over each other's copy.
File create_copy_file(const std::string& name, const DateTime& t, std::string* copy_name) {
    constexpr int kMaxClashes = 1000;
    for (int clash = 0; clash < kMaxClashes; ++clash) {
        *copy_name = rotated_name(name, t, clash);
        File out = File::create_new(*copy_name);
        if (out.valid() || out.last_error() != EEXIST) {
            return out;
        }
    }
    return File();
}

// Copies everything `from` holds into `to`; 0, or the errno of the failure.
int copy_content(const std::string& from, File& to) {
    File in = File::open_read_shared(from);
    if (!in.valid()) {
        return in.last_error() != 0 ? in.last_error() : EIO;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto n = in.read(buffer.data(), buffer.size());
        if (!n) {
            return in.last_error() != 0 ? in.last_error() : EIO;
        }
        if (*n == 0) {
            return 0;
        }
        if (!to.write(buffer.data(), *n)) {
            return to.last_error() != 0 ? to.last_error() : EIO;
        }
    }
}

// Milliseconds and thousandths of `counts` ticks without overflow.
void split_ms(std::uint64_t counts, std::uint64_t frequency, std::uint64_t* ms,
              unsigned* thousandths) {
    std::uint64_t whole = counts / frequency;
    std::uint64_t rest = counts % frequency;
    std::uint64_t micro = whole * 1000000u + rest * 1000000u / frequency;
    *ms = micro / 1000u;
    *thousandths = static_cast<unsigned>(micro % 1000u);
}

// The number after a key: blanks may stand before it, as the C library's
// readers allowed. Values beyond 32 bits are kept at the largest one; a
// negative decimal value is taken modulo 2^32, as a 32-bit long stored
// into the unsigned setting gave.
bool scan_value(std::string_view text, int base, std::uint32_t* value) {
    std::size_t blanks = text.find_first_not_of(" \t");
    if (blanks == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(blanks);
    NumberScan n = base == 16 ? scan_uint(text, 16) : scan_int(text, 10);
    if (n.used == 0) {
        return false;
    }
    if (n.negative) {
        *value = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(n.value));
    } else {
        *value =
            n.overflow || n.value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n.value);
    }
    return true;
}

// A setting of the parameter file: the hexadecimal form "KEY=0X" first,
// else the decimal one "KEY=". A hexadecimal form that is there but
// unreadable is not read again as decimal (that would read its "0").
std::optional<std::uint32_t> read_key(const ParamText& text, std::string_view key) {
    const std::string hex_key = std::string(key) + "=0X";
    if (const auto at = text.find(hex_key)) {
        std::uint32_t value = 0;
        if (scan_value(std::string_view(text.upper()).substr(*at), 16, &value))
            return value;
        return std::nullopt;
    }
    if (const auto at = text.find(std::string(key) + "=")) {
        std::uint32_t value = 0;
        if (scan_value(std::string_view(text.upper()).substr(*at), 10, &value))
            return value;
    }
    return std::nullopt;
}

} // namespace

// The write lock: this process's critical section, then the log's named mutex
// shared by all processes. A mutex that cannot be had in time (a process
// stuck while writing) does not stop the log: appends still land whole. After
// one wait ran out, lines only try the mutex, without waiting, until it is
// seen free again, so a stuck peer costs one wait, not one per line.
class Cclhs_log::WriteLock {
public:
    explicit WriteLock(const Cclhs_log& log) : log_(log) {
        log_.log_crisec_.enter();
        if (log_.write_mutex_.valid()) {
            WaitResult r = log_.write_mutex_.wait(log_.write_mutex_stuck_ ? 0 : kWriteMutexWaitMs);
            owned_ = r == WaitResult::Signaled || r == WaitResult::Abandoned;
            log_.write_mutex_stuck_ = !owned_;
        }
    }
    ~WriteLock() {
        if (owned_) {
            log_.write_mutex_.release();
        }
        log_.log_crisec_.leave();
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Every process waits for the others: the mutex is owned, or there is none.
    bool exclusive() const { return owned_ || !log_.write_mutex_.valid(); }

private:
    const Cclhs_log& log_;
    bool owned_ = false;
};

Cclhs_log::Cclhs_log() = default;

Cclhs_log::~Cclhs_log() {
    if (mapping_.valid()) {
        exit_logging();
    }
}

// ---- settings ----------------------------------------------------------------

ErrorWord Cclhs_log::get_logparam(const char* path) {
    platform::File file = platform::File::open_read_shared(path != nullptr ? path : "");
    if (!file.valid()) {
        log_print(LOG_TRACE, 0, "get_logparam() open file %s failed", path != nullptr ? path : "");
        return kLogParamFileError;
    }
    auto size = file.size();
    std::string raw(size ? static_cast<std::size_t>(*size) : 0, '\0');
    if (!size || !file.read_exact(raw.data(), raw.size())) {
        log_print(LOG_TRACE, 0, "get_logparam() read file %s failed", path);
        return kLogParamFileError;
    }
    // Comments, empty lines and letter case are the parameter text's: the
    // keys are found case-blind outside comments; a zero byte ends the text.
    const ParamText text(raw);
    if (text.cut_at_zero()) {
        log_print(LOG_TRACE, 0, "get_logparam() read '\\0' from file %s", path);
    }
    if (const auto value = read_key(text, "LOGGING")) {
        log_bits_.store(*value);
    }
    if (platform::current_processor() < 0) {
        log_bits_.fetch_and(~LOG_CPU);
    }
    if (const auto value = read_key(text, "LOGTHREAD")) {
        log_thread_enable_ = *value;
    }
    if (const auto value = read_key(text, "FLUSHLINES")) {
        log_flushlines_ = *value;
    }
    if (const auto value = read_key(text, "LOGFILELEN")) {
        log_filelen_ = *value;
    }
    // The folder keeps its case (file names are case-sensitive here) and is
    // kept whole: a folder cut at some length would be another folder.
    if (const auto folder =
            text.line_after("LOGFILEPATH=", std::string::npos, LetterCase::AsWritten)) {
        param_log_folder_ = *folder;
    }
    return QVR_NOERROR;
}

void Cclhs_log::set_loginfo(const char* name, const char* version, const char* description,
                            const char* date) {
    auto given = [](const char* s) { return s != nullptr && *s != '\0'; };
    std::lock_guard guard(log_crisec_);
    if (given(name) && given(version) && given(date)) {
        info_line1_ = format("%s Version: %s created %s", name, version, date);
    }
    if (given(description)) {
        // A 64-bit build on a 64-bit system: never the WoW64 remark.
        info_line2_ = format("Description: %s", description);
    }
}

bool Cclhs_log::file_open() const {
    std::lock_guard guard(log_crisec_);
    return file_.valid();
}

std::string Cclhs_log::file_name() const {
    std::lock_guard guard(log_crisec_);
    return file_name_;
}

bool Cclhs_log::log_thread_running() const {
    std::lock_guard guard(log_crisec_);
    return log_thread_.valid() && !log_thread_.exit_code().has_value();
}

// ---- start and end -----------------------------------------------------------

File Cclhs_log::open_log_file() const {
    return File::open_append(file_name_, creation_disposition_ == kLogOpenAlways);
}

void Cclhs_log::init_logging(const char* name) {
    frequency_ = std::max<std::uint64_t>(platform::performance_frequency(), 1);
    if (name == nullptr || *name == '\0') {
        return;
    }
    if (mapping_.valid()) {
        // Started before: leave the old block as exit_logging would, without the end line.
        std::atomic_ref<std::uint32_t> opened(global_->Log_Opened);
        std::uint32_t n = opened.load();
        while (n > 0 && !opened.compare_exchange_weak(n, n - 1)) {
        }
        // Lines of other threads use the block only under this lock.
        std::lock_guard guard(log_crisec_);
        global_ = nullptr;
        control_ = nullptr;
        mapping_.close();
    }
    if (platform::current_processor() < 0) {
        log_bits_.fetch_and(~LOG_CPU);
    }
    const std::string module = name;
    bool name_refused = false;
    auto fill = [&](void* view) {
        auto* global = static_cast<LogGlobalPar*>(view);
        auto* control =
            reinterpret_cast<LogGlobalControlPar*>(static_cast<char*>(view) + kLogControlOffset);
        std::string folder = platform::join_path(platform::common_appdata_folder(), "qvr");
        platform::create_folders(folder);
        const std::string& base = param_log_folder_.empty() ? folder : param_log_folder_;
        copy_text(global->log_folder, folder);
        // A name too long for the record goes whole into the control
        // record's longer alternative name (a cut name would be another file
        // and silently no log); one too long even for that is refused aloud.
        const std::string file_name = platform::join_path(base, module) + ".log";
        if (file_name.size() < kLogNameSize) {
            copy_text(global->log_file_name, file_name);
        } else if (file_name.size() < sizeof control->alternative_file_name) {
            std::memcpy(control->alternative_file_name, file_name.data(), file_name.size());
            control->alternative_file_name[file_name.size()] = '\0';
        } else {
            name_refused = true;
            std::fprintf(stderr,
                         "init_logging: log file name of %zu characters is too long, no log "
                         "file: %s\n",
                         file_name.size(), file_name.c_str());
        }
        copy_text(global->module_name, module);
        global->previous_counter = static_cast<std::int64_t>(platform::performance_counter());
        control->creation_disposition = kLogOpenExisting;
        control->flags_and_attributes = kLogFileFlags;
        control->log_bits = log_bits_.load();
        control->log_filelen = log_filelen_;
        control->log_flushlines = log_flushlines_;
        control->log_thread_enable = log_thread_enable_;
    };
    platform::SharedMemory mapping =
        platform::SharedMemory::open_or_create(module + "_logmem", kLogMemSize, fill);
    if (!mapping.valid()) {
        return; // no log
    }
    {
        std::lock_guard guard(log_crisec_);
        mapping_ = std::move(mapping);
        global_ = static_cast<LogGlobalPar*>(mapping_.data());
        control_ = reinterpret_cast<LogGlobalControlPar*>(static_cast<char*>(mapping_.data()) +
                                                          kLogControlOffset);
        created_ = mapping_.created();

        file_name_ = field_text(global_->log_file_name);
        if (file_name_.empty()) {
            file_name_ = field_text(control_->alternative_file_name);
        }
        if (file_name_.empty()) {
            file_name_ = module;
        }
        log_bits_.store(control_->log_bits);
        log_filelen_ = control_->log_filelen;
        log_flushlines_ = control_->log_flushlines;
        log_thread_enable_ = control_->log_thread_enable;
        creation_disposition_ = control_->creation_disposition;
        flags_and_attributes_ = control_->flags_and_attributes;
        if (platform::current_processor() < 0) {
            log_bits_.fetch_and(~LOG_CPU);
        }
        write_mutex_ = platform::Mutex::create("LOG_" + module + "_WRITE_MX");
    }
    std::uint32_t opened = std::atomic_ref<std::uint32_t>(global_->Log_Opened).fetch_add(1) + 1;
    log_print(LOG_TRACE, 0, "init_logging() Log_Opened %d log_crisec 0x%x", opened,
              write_mutex_.valid() ? 1u : 0u);

    {
        std::lock_guard guard(log_crisec_);
        if (file_.valid() || name_refused) {
            return;
        }
        File file = open_log_file();
        if (!file.valid()) {
            return; // standard output only
        }
        file_ = std::move(file);
    }
    std::atomic_ref<std::uint32_t> copylen(global_->copylen);
    if (created_) {
        // Rotated when it has no room for 1000 more bytes.
        const std::uint64_t limit = log_filelen_ >= 1000 ? log_filelen_ - 1000 : 0;
        if (rotate(&file_, false, limit)) {
            copylen.store(0);
        } else {
            copylen.store(static_cast<std::uint32_t>(file_.size().value_or(0)));
        }
    }
    {
        WriteLock lock(*this);
        std::string block = "\r\n" + kDashes + "\r\nLogfile: " + file_name_ + "\r\n";
        DateTime t = platform::local_now();
        block += format(
            "Logging started at %04d-%02d-%02d %02d:%02d:%02d.%03d  process_id 0x%0x\r\n\r\n",
            t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
            static_cast<unsigned>(platform::current_process_id()));
        write_counted(file_, block);
        write_version_lines(file_);
    }
    log_print(LOG_TRACE | LOG_INFO, 0, "log_bits set to 0x%x", log_bits_.load());
    log_print(LOG_TRACE, 0, "log_flushlines set to %d", log_flushlines_);
    log_print(LOG_TRACE, 0, "log_filelen set to %d", log_filelen_);
    log_print(LOG_TRACE, 0, "log_thread_enable set to %d", log_thread_enable_);
}

void Cclhs_log::exit_logging() {
    if (!mapping_.valid()) {
        return;
    }
    std::atomic_ref<std::uint32_t> opened_ref(global_->Log_Opened);
    std::uint32_t opened = opened_ref.load();
    while (opened > 0 && !opened_ref.compare_exchange_weak(opened, opened - 1)) {
    }
    if (opened > 0) {
        --opened;
    }
    log_print(LOG_TRACE, 0, "exit_logging() Log_Opened %d", opened);
    bool has_thread_objects;
    {
        std::lock_guard guard(thread_state_);
        has_thread_objects = copy_event_.valid();
        if (has_thread_objects) {
            log_print(LOG_TRACE, 0, "exit_logging() found copy_event 0x%x init_count %d", 1u,
                      init_count_);
            init_count_ = 0;
        }
    }
    if (has_thread_objects) {
        exit_logthread_t(50);
    }
    {
        WriteLock lock(*this);
        if (file_.valid()) {
            if (opened == 0) {
                write_counted(file_, "\r\nLogging ended at " + stamp_text(platform::local_now()) +
                                         "\r\n" + kDashes + "\r\n\r\n");
                file_.flush();
            }
            file_.close(); // closed in every process, not only the last
        }
    }
    // Every use of the block by a line happens under this lock.
    std::lock_guard guard(log_crisec_);
    global_ = nullptr;
    control_ = nullptr;
    write_mutex_.close();
    write_mutex_stuck_ = false;
    mapping_.close();
}

// ---- writing -----------------------------------------------------------------

void Cclhs_log::write_counted(File& file, const std::string& text) {
    if (!file.valid()) {
        return;
    }
    file.write(text);
    if (global_ != nullptr) {
        std::atomic_ref<std::uint32_t>(global_->copylen)
            .fetch_add(static_cast<std::uint32_t>(text.size()));
    }
}

void Cclhs_log::write_version_lines(File& file) {
    std::string lines =
        format("Log library Version: %s created %s\r\n", kLogLibraryVersion, kLogLibraryDate);
    if (!info_line1_.empty()) {
        lines += info_line1_ + "\r\n";
    }
    lines += info_line2_ + "\r\n\r\n";
    write_counted(file, lines);
}

void Cclhs_log::write_note(const std::string& note) {
    if ((log_bits_.load() & LOG_TRACE) == 0) {
        return;
    }
    WriteLock lock(*this);
    write_counted(file_, note + "\r\n");
}

void Cclhs_log::log_print(std::uint32_t level, std::uint16_t id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog_print(level, id, format, args);
    va_end(args);
}

void Cclhs_log::vlog_print(std::uint32_t level, std::uint16_t id, const char* fmt, va_list args) {
    if (level == LOG_STDOUT) {
        std::fputs("\n", stdout);
        return;
    }
    if (level == 0) {
        level = LOG_ERROR;
    }
    const std::uint32_t bits = log_bits_.load();
    if ((level & bits) == 0) {
        return;
    }
    if ((level & LOG_STDOUT) == 0 && !file_open()) {
        return;
    }
    char message[1000];
    std::vsnprintf(message, sizeof message, fmt != nullptr ? fmt : "", args);

    // The line is composed under the write lock: the delta column reads and
    // replaces the previous-line counter of the shared block, which
    // exit_logging unmaps under this lock, and the deltas follow the order in
    // which the lines land.
    WriteLock lock(*this);
    char line[1002];
    std::size_t n = 0;
    auto add = [&](const char* f, auto... values) {
        if (n < 999) {
            int w = std::snprintf(line + n, 1000 - n, f, values...);
            if (w > 0) {
                n = std::min<std::size_t>(n + static_cast<std::size_t>(w), 999);
            }
        }
    };
    line[0] = '\0';
    if (bits & LOG_TIME) {
        DateTime t = platform::local_now();
        add("%02d:%02d:%02d.%03d ", t.hour, t.minute, t.second, t.millisecond);
    }
    if (bits & LOG_DELTA) {
        std::uint64_t delta = 0;
        if (global_ != nullptr) {
            // Taken after the filters, which most calls do not pass: a clock
            // read would be most of their cost.
            const std::uint64_t now = platform::performance_counter();
            // Read and replace in one step: the delta runs from the last line
            // of whichever process wrote it.
            std::int64_t previous = std::atomic_ref<std::int64_t>(global_->previous_counter)
                                        .exchange(static_cast<std::int64_t>(now));
            if (static_cast<std::int64_t>(now) > previous) {
                delta = now - static_cast<std::uint64_t>(previous);
            }
        }
        std::uint64_t ms = 0;
        unsigned thousandths = 0;
        split_ms(delta, frequency_, &ms, &thousandths);
        add("%6d.%03dms ", static_cast<int>(ms % 1000000u), static_cast<int>(thousandths));
    }
    if (bits & LOG_ID) {
        add("0x%04x ", static_cast<unsigned>(id));
    }
    if (bits & LOG_THREAD) {
        add("0x%04x ", static_cast<unsigned>(platform::current_thread_id()));
    }
    if (bits & LOG_CPU) {
        add("%02d ", platform::current_processor());
    }
    if (bits & LOG_PRIORITY) {
        int priority = static_cast<int>(
            platform::current_thread_priority().value_or(platform::ThreadPriority::Normal));
        add("0x%04x+%02d ", kPriorityClass, priority);
    }
    if (level & LOG_ERROR) {
        add("%s", "ERROR: ");
    }
    add("%s", message);

    if (level & LOG_STDOUT) {
        std::fwrite(line, 1, n, stdout);
        std::fputs("\n", stdout);
    }
    if (!file_.valid() || global_ == nullptr) {
        return;
    }
    line[n++] = '\r';
    line[n++] = '\n';
    file_.write(line, n);
    std::atomic_ref<std::uint32_t> copylen(global_->copylen);
    std::uint32_t length =
        copylen.fetch_add(static_cast<std::uint32_t>(n)) + static_cast<std::uint32_t>(n);
    std::atomic_ref<std::uint32_t> lines(global_->line_count);
    std::uint32_t count = lines.fetch_add(1) + 1;
    // One request per threshold even with several writers: whoever moves
    // the counter back to 0 requests.
    if (log_flushlines_ != 0 && count >= log_flushlines_) {
        if (lines.compare_exchange_strong(count, 0)) {
            write_note(format("mc>log_flushlines %d", count));
            if (flush_event_.valid()) {
                flush_event_.set();
            }
        }
    } else if (length > log_filelen_) {
        if (copylen.compare_exchange_strong(length, 0)) {
            write_note(format("gl_LogGlobalPar->copylen >log_filelen %d", length));
            if (copy_event_.valid()) {
                copy_event_.set();
            }
        }
    }
}

// Copies the file to a time-stamped name of its own and empties it, both
// under the write lock, so that no process writes between the copy and the
// cut. Only when the file still holds more than `limit` bytes once the lock
// is had (another process's log thread may have rotated it meanwhile), only
// when every process waits for the lock (lines of a stuck peer's neighbours
// could land between the copy and the cut), and the cut only after a
// complete copy: when no copy can be made, the log stays whole and goes on.
bool Cclhs_log::rotate(File* file, bool continued_header, std::uint64_t limit) {
    if (file == nullptr || !file->valid()) {
        return false;
    }
    file->flush(); // outside the lock: later lines are copied all the same
    WriteLock lock(*this);
    const std::optional<std::uint64_t> size = file->size();
    if (!lock.exclusive() || !size || *size <= limit) {
        return false;
    }
    std::string copy_name;
    File copy = create_copy_file(file_name_, platform::local_now(), &copy_name);
    const bool created = copy.valid();
    int error = created ? copy_content(file_name_, copy) : copy.last_error();
    if (!created && error == 0) {
        error = EEXIST;
    }
    if (error != 0) {
        copy.close();
        if (created) {
            platform::remove_file(copy_name); // an incomplete copy is no copy
        }
        log_print(LOG_ERROR, 0, "Cclhs_log::rotate: copy of %s to %s failed, error %d; log not cut",
                  file_name_.c_str(), copy_name.c_str(), error);
        return false;
    }
    file->truncate(0);
    copy.close();
    if (continued_header) {
        write_counted(*file, file_name_ + "\r\n" + "logfile continued at " +
                                 stamp_text(platform::local_now()) + "\r\n" + "\r\n");
        write_version_lines(*file);
        file->flush();
    }
    return true;
}

// ---- log thread ---------------------------------------------------------------

void Cclhs_log::init_logthread(int instance) {
    std::lock_guard guard(thread_state_);
    if (log_thread_enable_ == 0 || !mapping_.valid()) {
        return;
    }
    ++init_count_;
    log_print(LOG_TRACE, 0, "init_logthread() init_count %d copy_event 0x%x", init_count_,
              copy_event_.valid() ? 1u : 0u);
    if (copy_event_.valid()) {
        return;
    }
    const std::string module = field_text(global_->module_name);
    const std::string copy_name = format("LOG_%s_COPY_EV_%d", module.c_str(), instance);
    const std::string flush_name = format("LOG_%s_FLUSH_EV_%d", module.c_str(), instance);
    platform::Event copy = platform::Event::create(copy_name, false, false);
    log_print(LOG_TRACE, 0, "init_logthread() Event %s created 0x%x", copy_name.c_str(),
              copy.valid() ? 1u : 0u);
    log_print(LOG_TRACE, 0, "init_logthread() GetLastError returned %d", copy.error());
    platform::Event flush = platform::Event::create(flush_name, false, false);
    log_print(LOG_TRACE, 0, "init_logthread() Event %s created 0x%x", flush_name.c_str(),
              flush.valid() ? 1u : 0u);
    log_print(LOG_TRACE, 0, "init_logthread() GetLastError returned %d", flush.error());
    platform::Event end = platform::Event::create(false, false);
    log_print(LOG_TRACE, 0, "init_logthread() end_event created 0x%x", end.valid() ? 1u : 0u);
    log_print(LOG_TRACE, 0, "init_logthread() GetLastError returned %d", end.error());
    platform::Event new_name = platform::Event::create(false, false);
    log_print(LOG_TRACE, 0, "init_logthread() new_name_event created 0x%x",
              new_name.valid() ? 1u : 0u);
    log_print(LOG_TRACE, 0, "init_logthread() GetLastError returned %d", new_name.error());
    {
        std::lock_guard events(log_crisec_);
        copy_event_ = std::move(copy);
        flush_event_ = std::move(flush);
        end_event_ = std::move(end);
        new_name_event_ = std::move(new_name);
    }
    if (copy_event_.valid() && flush_event_.valid() && end_event_.valid()) {
        platform::Thread thread =
            platform::Thread::start([this] { return logthread(); }, "logthread");
        log_print(LOG_TRACE, 0, "init_logthread() log_thread created 0x%x",
                  static_cast<unsigned>(thread.valid() ? thread.id() : 0));
        std::lock_guard events(log_crisec_);
        log_thread_ = std::move(thread);
    }
}

std::uint32_t Cclhs_log::logthread() {
    log_print(LOG_TRACE, 0, "logthread() started id 0x%x",
              static_cast<unsigned>(platform::current_thread_id()));
    thread_file_ = open_log_file();
    for (;;) {
        platform::WaitAnyResult r = platform::wait_any(
            {&copy_event_, &flush_event_, &end_event_, &new_name_event_}, kLogThreadWaitMs);
        if (r.result == WaitResult::Timeout) {
            continue;
        }
        if (r.result != WaitResult::Signaled || r.index == 2) {
            break;
        }
        if (r.index == 0) {
            log_print(LOG_TRACE, 0, "logthread() copy file");
            rotate(&thread_file_, true, log_filelen_);
        } else if (r.index == 1) {
            log_print(LOG_TRACE, 0, "logthread() flush buffers start");
            if (thread_file_.valid()) {
                thread_file_.flush();
            }
            log_print(LOG_TRACE, 0, "logthread() flush buffers done");
        } else {
            log_print(LOG_TRACE, 0, "logthread() new name Event");
            thread_file_.close();
            thread_file_ = open_log_file();
            log_print(LOG_TRACE, 0, "logthread() CreateFile returned 0x%x",
                      thread_file_.valid() ? 1u : 0u);
        }
    }
    log_print(LOG_TRACE, 0, "logthread() end Event");
    thread_file_.close();
    log_print(LOG_TRACE, 0, "logthread() before return");
    return 0;
}

void Cclhs_log::exit_logthread_t(std::uint32_t wait_ms) {
    std::lock_guard guard(thread_state_);
    if (!mapping_.valid()) {
        return;
    }
    if (init_count_ > 0) {
        --init_count_;
        if (init_count_ > 0) {
            log_print(LOG_TRACE, 0, "exit_logthread_t() init_count %d return", init_count_);
            return;
        }
    }
    if (log_thread_.valid() && end_event_.valid()) {
        auto code = log_thread_.exit_code();
        log_print(LOG_TRACE, 0, "exit_logthread_t() close log_thread 0x%x has exit_code %d",
                  static_cast<unsigned>(log_thread_.id()), code ? static_cast<int>(*code) : 259);
        if (!code) {
            log_print(LOG_TRACE, 0, "exit_logthread_t() set end_event 0x%x", 1u);
            end_event_.set();
            bool ended = log_thread_.join(wait_ms);
            log_print(LOG_TRACE, 0, "exit_logthread_t() log_thread closed wait returned %d",
                      ended ? 0 : 258);
            // The thread uses the events and this object: it must be gone
            // before they are. Its work is bounded (a copy at most).
            if (!ended) {
                log_thread_.join(platform::kWaitInfinite);
            }
        }
    }
    log_print(LOG_TRACE, 0, "exit_logthread_t() close copy_thread 0x%x",
              static_cast<unsigned>(log_thread_.valid() ? log_thread_.id() : 0));
    log_print(LOG_TRACE, 0, "exit_logthread_t() close copy_event 0x%x",
              copy_event_.valid() ? 1u : 0u);
    log_print(LOG_TRACE, 0, "exit_logthread_t() close flush_event 0x%x",
              flush_event_.valid() ? 1u : 0u);
    log_print(LOG_TRACE, 0, "exit_logthread_t() close end_event 0x%x",
              end_event_.valid() ? 1u : 0u);
    close_thread_objects();
}

void Cclhs_log::close_thread_objects() {
    platform::Thread thread;
    {
        std::lock_guard events(log_crisec_);
        thread = std::move(log_thread_);
        copy_event_.close();
        flush_event_.close();
        end_event_.close();
        new_name_event_.close();
    }
}

} // namespace qvr::clhs
