/*
 * Carries one command telegram to a camera and back. control_command checks the caller's buffers,
 * finds the driver entry and its first acquire port, takes the entry's command mutex when one
 * exists and hands the request to an Exchange. Exchange::run checksums and writes the request,
 * then reads the answer in one or more window reads. check_answer matches the answer against the
 * request, verifies its checksum and copies it out. State shared with other calls is the per-entry
 * tele_off decision, the entry's unavailable flag, its timeouts (filled by set_timeouts) and the
 * library's last camera error.
 */
#include "clhs/api/control_command.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "clhs/api/clhs_library.h"
#include "clhs/api/entry_ports.h"
#include "clhs/api/post_arm.h"
#include "clhs/grabbers/clhs_grabber.h"
#include "common/qvr_telegram.h"

namespace qvr::clhs {
namespace {

namespace t = qvr::telegram;

// Both are returned bare: kWrongValue for a request refused before the entry is used,
// kMutexTimeout when the command mutex cannot be had in time.
constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE);  // 0xA0332001
constexpr ErrorWord kMutexTimeout = clhs_error(QVR_ERROR_TIMEOUT);   // 0xA0332005
// An answer word equal to this one starts grabber_post_arm in check_answer.
constexpr std::uint16_t kArmAnswer = t::ARM_CAMERA | t::kAnswerGood; // 0x0A94
// Command word, length word and the error code of an error answer.
constexpr std::uint32_t kAnswerHeader = 8;

static_assert(kWrongValue == 0xA0332001u && kMutexTimeout == 0xA0332005u);

// The wait for the command mutex: the command timeout and a margin, never
// wrapping round to a short wait.
std::uint32_t mutex_wait_ms(std::uint32_t command_timeout) {
    // The limit is compared before adding, so the sum cannot overflow. A command timeout of 200 ms
    // waits 400 ms for the mutex; any timeout within kCommandMutexExtraMs of kWaitInfinite waits
    // without limit.
    return command_timeout >= platform::kWaitInfinite - kCommandMutexExtraMs
               ? platform::kWaitInfinite
               : command_timeout + kCommandMutexExtraMs;
}

// The telegram checksum, inlined here: every exchange computes two.
inline std::uint8_t sum8(const std::uint8_t* bytes, std::uint32_t n) {
    // The bytes are summed in an unsigned int and cut to the low byte, which gives the sum modulo
    // 256. Bytes 0xFF and 0x02 sum to 0x101, so the checksum is 0x01.
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

// A line of the transport; the lines of levels that are off cost no call,
// since every command passes several of them.
template <typename... A>
void log_line(Cclhs_log& log, std::uint32_t level, std::uint16_t id, const char* format,
              A... args) {
    // The level is tested before the call, so lines at switched-off levels never reach log_print.
    if ((log.get_logbits() & level) != 0)
        log.log_print(level, id, format, args...);
}

// One exchange with the camera of an entry, with the command mutex owned (or
// without one).
class Exchange {
public:
    // The request is held by pointer, so run writes the checksum into the caller's own buffer.
    // com_in_ is the request's first word, against which the answer's command word is checked. id_
    // tags every log line of the exchange.
    Exchange(ClhsLibrary& library, driver_entry& entry, CCLHS_grabber_port& port,
             std::uint8_t* request, std::uint16_t length)
        : library_(library), entry_(entry), port_(port), request_(request), length_(length),
          id_(entry_log_id(entry)), com_in_(t::get_u16(request)) {}

    ErrorWord run(void* out, std::uint32_t size_out);
    // The closing line of every exchange.
    void log_result(ErrorWord result) {
        // An exchange that failed before or during the first read may have left the header
        // undelivered. Filling it first keeps the logged command and data words defined.
        define_up_to(kAnswerHeader);
        log(result != QVR_NOERROR ? LOG_ERROR : kLogTrace,
            "Control_Command: com_out 0x%04x data 0x%04x err 0x%x", com_out(),
            t::get_u16(answer_ + 4), result);
    }

private:
    template <typename... A> void log(std::uint32_t level, const char* format, A... args) {
        log_line(library_.log(), level, id_, format, args...);
    }

    // One read of the window at `offset`; *got = the bytes received, never
    // more than asked for.
    ErrorWord read_window(std::uint32_t offset, std::uint32_t length, std::uint32_t* got);
    // A failing port call: logged; a lost device marks the entry unavailable
    // when it failed the write or the first read.
    ErrorWord port_failure(const char* call, ErrorWord word, bool marks_unavailable);
    // Reads the rest of an answer longer than the first read; `length` is a
    // multiple of 4, at most the answer buffer.
    ErrorWord read_long_answer(std::uint32_t length);
    ErrorWord check_answer(void* out, std::uint32_t size_out);
    ErrorWord test_checksum(std::uint32_t limit);

    // Bytes of the answer buffer that no read delivered read as kAnswerFill:
    // the buffer is filled lazily, only as far as the checks look.
    void define_up_to(std::uint32_t end) {
        // The end is capped at the buffer size, since a length word from the camera can name up to
        // 65535 bytes.
        end = std::min(end, kAnswerBufferSize);
        if (end > defined_) {
            std::memset(answer_ + defined_, kAnswerFill, end - defined_);
            defined_ = end;
        }
    }

    std::uint16_t com_out() const { return t::get_u16(answer_); }

    ClhsLibrary& library_;
    driver_entry& entry_;
    CCLHS_grabber_port& port_;
    std::uint8_t* request_;
    std::uint16_t length_;
    std::uint16_t id_;
    std::uint16_t com_in_;
    std::uint8_t answer_[kAnswerBufferSize];
    std::uint32_t defined_ = 0; // answer_[0, defined_) holds delivered bytes or the fill
};

ErrorWord Exchange::read_window(std::uint32_t offset, std::uint32_t length, std::uint32_t* got) {
    // received goes in as the length asked for and comes back as the port's count. It is clamped
    // to length and taken as 0 on failure, so defined_ grows only by bytes a successful read could
    // have written.
    std::uint32_t received = length;
    define_up_to(offset); // a read past the defined bytes leaves no gap behind
    const ErrorWord e = port_.read_mem(kCommandWindow + offset, &received, answer_ + offset);
    *got = e == QVR_NOERROR ? std::min(received, length) : 0;
    defined_ = std::max(defined_, offset + *got);
    return e;
}

ErrorWord Exchange::port_failure(const char* call, ErrorWord word, bool marks_unavailable) {
    log(LOG_ERROR, "Control_Command: grabber_port_class->%s 0x%0x", call, word);
    if (marks_unavailable && is_device_lost(word))
        std::atomic_ref<std::uint32_t>(entry_.entry_flags).fetch_or(ENTRY_NOT_AVAILABLE);
    return word;
}

ErrorWord Exchange::read_long_answer(std::uint32_t length) {
    std::uint32_t got = 0;
    // While the mode is unknown, two 20-byte reads at window offsets 0 and 20 are compared. Equal
    // bytes mean the port ignored the offset and returned the start again, giving TELE_OFF_WHOLE;
    // otherwise the entry gets TELE_OFF_PIECES. The decision holds for every later long answer
    // until the entry is reset.
    if (entry_.tele_off == TELE_OFF_UNKNOWN) {
        // Learn once whether the port honours the offset inside the window:
        // the same 20 bytes from both places mean it reads from the start.
        if (ErrorWord e = read_window(0, kOffsetProbe, &got); e != QVR_NOERROR)
            return port_failure("read_mem", e, false);
        if (ErrorWord e = read_window(kOffsetProbe, kOffsetProbe, &got); e != QVR_NOERROR)
            return port_failure("read_mem", e, false);
        const bool all_equal = std::equal(answer_, answer_ + kOffsetProbe, answer_ + kOffsetProbe);
        entry_.tele_off = all_equal ? TELE_OFF_WHOLE : TELE_OFF_PIECES;
        log(kLogSetup,
            all_equal ? "Control_Command: check offset all equal set entry->tele_off %d"
                      : "Control_Command: check offset some different set entry->tele_off %d",
            entry_.tele_off);
        log(kLogTrace, "Control_Command: read again size %d %p", static_cast<int>(length),
            static_cast<void*>(answer_));
        // Whatever was learnt, this first long answer is then read whole from the window start,
        // over the probe bytes.
        if (ErrorWord e = read_window(0, length, &got); e != QVR_NOERROR)
            return port_failure("read_mem", e, false);
        return QVR_NOERROR;
    }
    if (entry_.tele_off == TELE_OFF_PIECES) {
        for (std::uint32_t offset = 0; offset < length;) {
            // Each piece asks for at most 64 bytes at the next offset and advances by what
            // arrived. A 72-byte answer reads 64 bytes at offset 0, then 8 at offset 64.
            const std::uint32_t piece = std::min(kAnswerPiece, length - offset);
            log(kLogTrace, "Control_Command: read answer off %d adr 0x%x size %d of %d",
                static_cast<int>(offset), static_cast<unsigned>(kCommandWindow + offset),
                static_cast<int>(piece), static_cast<int>(length));
            if (ErrorWord e = read_window(offset, piece, &got); e != QVR_NOERROR)
                return port_failure("read_mem", e, false);
            if (got == 0) {
                // Nothing delivered would read the same piece for ever.
                log(LOG_ERROR, "Control_Command: read answer off %d returned no data",
                    static_cast<int>(offset));
                return QVR_ERROR_DRIVER_IOFAILURE;
            }
            offset += got;
        }
        return QVR_NOERROR;
    }
    // With TELE_OFF_WHOLE, the full rounded length is read in one call from the window start.
    if (ErrorWord e = read_window(0, length, &got); e != QVR_NOERROR)
        return port_failure("read_mem", e, false);
    return QVR_NOERROR;
}

ErrorWord Exchange::test_checksum(std::uint32_t limit) {
    // m is the answer's length word including its trailing checksum byte. The checksum therefore
    // sits at answer_[m - 1] and covers the m - 1 bytes before it.
    const std::uint32_t m = t::get_u16(answer_ + 2);
    if (m > kAnswerBufferSize) {
        // Only 512 bytes were read: a longer answer cannot be checked or copied.
        log(LOG_ERROR, "Control_Command: answer length %d beyond %d bytes", static_cast<int>(m),
            static_cast<int>(kAnswerBufferSize));
        return QVR_ERROR_DRIVER_CHECKSUMERROR;
    }
    // limit is max(size_out, 9) from check_answer, so an answer passes only if its payload fits
    // the caller's buffer or nine bytes. With size_out 4, a length word of 10 passes and one of 11
    // fails. m == 0 is rejected before m - 1 could wrap.
    if (m == 0 || m - 1 > limit) {
        log(LOG_ERROR, "test_checksum size");
        return QVR_ERROR_DRIVER_CHECKSUMERROR;
    }
    const std::uint8_t computed = sum8(answer_, m - 1);
    if (computed != answer_[m - 1]) {
        log(LOG_ERROR, "test_checksum value 0x%x != 0x%x", answer_[m - 1], computed);
        return QVR_ERROR_DRIVER_CHECKSUMERROR;
    }
    return QVR_NOERROR;
}

ErrorWord Exchange::check_answer(void* out, std::uint32_t size_out) {
    const std::uint16_t com_out = this->com_out();
    // The mask drops bits 0x00C0 of the answer word before comparing it with the request's
    // command. Any other difference returns at once, with no checksum test, no copy and no
    // post-arm step.
    if ((com_out & 0xFF3F) != com_in_) {
        log(LOG_ERROR, "Control_Command: com_in  0x%04x != com_out&0xFF3F 0x%04x", com_in_,
            com_out & 0xFF3F);
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    ErrorWord result = QVR_NOERROR;
    // An error answer carries the camera's error code in bytes 4 to 7. That code becomes the
    // result and also the library's last camera error, which every entry of the process shares.
    if ((com_out & t::kAnswerFlags) == t::kAnswerError) {
        result = t::get_u32(answer_ + 4);
        library_.last_camera_error().store(result);
        if (is_firmware_not_supported(result))
            log(kLogCommandDetail, "Control_Command: com 0x%x FIRMWARE_NOT_SUPPORTED", com_in_);
        else
            log(LOG_ERROR, "Control_Command: com 0x%x RESPONSE_ERROR_CODE 0x%x", com_in_, result);
    }
    // Only a non-error answer must equal the command with kAnswerGood set; any other flag
    // combination counts as a data error.
    if (result == QVR_NOERROR && com_out != (com_in_ | t::kAnswerGood)) {
        log(LOG_ERROR, "Control_Command: Data mismatch com_out 0x%04x should be 0x%04x", com_out,
            com_in_ | t::kAnswerGood);
        result = QVR_ERROR_DRIVER_DATAERROR;
    }
    // The checksum is tested even after an error answer, and a failure replaces the result. Only
    // an answer that passes is copied: its m - 1 bytes, cut to size_out, so the checksum byte
    // never reaches the caller.
    if (ErrorWord e = test_checksum(std::max<std::uint32_t>(size_out, 9)); e != QVR_NOERROR) {
        result = e;
    } else {
        const std::uint32_t m = t::get_u16(answer_ + 2);
        std::memcpy(out, answer_, std::min(size_out, m - 1));
    }
    // The post-arm step follows any answer word equal to kArmAnswer, even one whose checksum
    // failed. A failure of the step is only logged, and the result is left as it was.
    if (com_out == kArmAnswer) {
        log(LOG_INFO, "Control_Command: ARM_CAMERA successfull do grabber_post_arm()");
        if (ErrorWord e = grabber_post_arm(library_, entry_); e != QVR_NOERROR)
            log(LOG_ERROR, "Control_Command: ARM_CAMERA grabber_post_arm() returned err 0x%x", e);
    }
    return result;
}

// The first failing port call ends the exchange. Only the write and the first read may mark the
// entry unavailable.
ErrorWord Exchange::run(void* out, std::uint32_t size_out) {
    // The caller's request carries its checksum from here on.
    request_[length_ - 1] = sum8(request_, length_ - 1u);
    // The timeout is read atomically because set_timeouts may store it from another thread. It is
    // clamped so that a value above INT32_MAX cannot turn negative in the int the port takes.
    const std::uint32_t timeout = std::atomic_ref<std::uint32_t>(entry_.timeouts[0]).load();
    log(kLogTraceData, "Control_Command: com_in  0x%04x timeout %d size_out %d", com_in_,
        static_cast<int>(timeout), static_cast<int>(size_out));
    port_.set_camera_cmd_timeout(static_cast<int>(std::min<std::uint32_t>(timeout, INT32_MAX)));
    if (ErrorWord e = port_.write_mem(kCommandWindow, length_, request_); e != QVR_NOERROR)
        return port_failure("write_mem", e, true);
    std::uint32_t got = 0;
    if (ErrorWord e = read_window(0, kFirstAnswerRead, &got); e != QVR_NOERROR)
        return port_failure("read_mem", e, true);
    std::uint32_t length = got;
    // Only a full first read trusts the length word, capped at 512; a short read uses its own
    // count. A length word of 70 is rounded up to 72 for the long read, while a word of 30 needs
    // no second read.
    if (got == kFirstAnswerRead)
        length = std::min<std::uint32_t>(t::get_u16(answer_ + 2), kAnswerBufferSize);
    if (length > kFirstAnswerRead) {
        if (ErrorWord e = read_long_answer((length + 3) & ~3u); e != QVR_NOERROR)
            return e;
    }
    // The header is defined first, then everything up to the length word. check_answer and
    // test_checksum thus see fill bytes wherever the camera sent less than it announced.
    define_up_to(kAnswerHeader);
    define_up_to(t::get_u16(answer_ + 2));
    log(kLogTraceData,
        "Control_Command: before test_checksum read=0x%04x 0x%04x data 0x%04x size %d", com_out(),
        t::get_u16(answer_ + 2), t::get_u16(answer_ + 4), static_cast<int>(length));
    return check_answer(out, size_out);
}

// Failed lookups are logged under id 0, since there is no entry to supply an id.
driver_entry* log_entry_lookup(ClhsLibrary& library, std::uint64_t handle, const char* name) {
    driver_entry* entry = library.entries().find(handle);
    if (entry == nullptr)
        library.log().log_print(LOG_ERROR, 0, "%s: No entry found", name);
    return entry;
}

} // namespace

// Camera number 3 gives QVR_CLHS_COM_3, with no zero padding, unlike the two-digit power-down
// event names.
std::string command_mutex_name(int camera_number) {
    return kCommandMutexPrefix + std::to_string(camera_number);
}

// The entry's mutex handle is replaced outright. The log line records validity, whether the name
// already existed, and the platform error.
bool create_command_mutex(ClhsLibrary& library, driver_entry& entry) {
    const std::string name = command_mutex_name(entry.camera_number);
    entry.command_mutex = platform::Mutex::create(name);
    library.log().log_print(LOG_INFO, entry_log_id(entry),
                            "Open_Cam_Ext: command mutex handle %d %s existed %d error %d",
                            entry.command_mutex.valid() ? 1 : 0, name.c_str(),
                            entry.command_mutex.existed() ? 1 : 0, entry.command_mutex.error());
    return entry.command_mutex.valid();
}

ErrorWord control_command(ClhsLibrary& library, std::uint64_t handle, void* telegram,
                          std::uint32_t size_in, void* answer, std::uint32_t size_out) {
    Cclhs_log& log = library.log();
    // One unsigned compare checks both bounds: a size_in below kMinLength wraps to a huge
    // difference and fails just like one above kMaxLength.
    if (size_in - t::kMinLength > t::kMaxLength - t::kMinLength) {
        log.log_print(LOG_ERROR, 0, "Control_Command: wrongvalue size_in %d",
                      static_cast<int>(size_in));
        return kWrongValue;
    }
    if (telegram == nullptr || (answer == nullptr && size_out != 0)) {
        log.log_print(LOG_ERROR, 0, "Control_Command: wrongvalue buffer NULL");
        return kWrongValue;
    }
    auto* request = static_cast<std::uint8_t*>(telegram);
    const std::uint16_t command = t::get_u16(request);
    if (command == 0) {
        log.log_print(LOG_ERROR, 0, "Control_Command: wrongvalue command %d", command);
        return kWrongValue;
    }
    const std::uint16_t length = t::get_u16(request + 2);
    // The length word must stay within the telegram bounds and within size_in. Otherwise run could
    // store the checksum at length - 1 past the caller's buffer.
    if (length < t::kMinLength || length > t::kMaxLength || length > size_in) {
        log.log_print(LOG_ERROR, 0, "Control_Command: wrongvalue command size %d", length);
        return kWrongValue;
    }
    driver_entry* entry = log_entry_lookup(library, handle, "Control_Command");
    if (entry == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    const std::uint16_t id = entry_log_id(*entry);
    // This flag is set by an earlier exchange that lost the device. Every later command on the
    // entry fails here without touching the port.
    if (std::atomic_ref<std::uint32_t>(entry->entry_flags).load() & ENTRY_NOT_AVAILABLE) {
        log.log_print(LOG_ERROR, id, "Control_Command: device not avaiable");
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    log_line(log, kLogTrace, id, "Control_Command: before get grabber port_class");
    CCLHS_grabber_port* port = acquire_port(library, *entry, 0);
    if (port == nullptr) {
        log.log_print(LOG_ERROR, id, "Control_Command: port[0] grabber_port_class==NULL");
        return QVR_ERROR_DRIVER_NODRIVER;
    }

    log_line(log, kLogTrace, id, "Control_Command: before mutex check");
    const platform::Mutex& mutex = entry->command_mutex;
    const bool serialised = mutex.valid();
    // A zero-wait attempt comes first; only a held mutex leads to the timed wait of the command
    // timeout plus 200 ms.
    if (serialised) {
        // A free mutex is taken without reading the clock for a timed wait.
        platform::WaitResult r = mutex.wait(0);
        if (r == platform::WaitResult::Timeout) {
            const std::uint32_t timeout = std::atomic_ref<std::uint32_t>(entry->timeouts[0]).load();
            r = mutex.wait(mutex_wait_ms(timeout));
        }
        log_line(log, kLogTrace, id, "Control_Command: Wait Mutex 0x%x done err=%d", 1u,
                 static_cast<int>(r));
        // An abandoned mutex is owned all the same, so the command goes on after the error line. A
        // timeout or failure returns with nothing to release.
        if (r == platform::WaitResult::Abandoned) {
            log.log_print(LOG_ERROR, id, "Control_Command: Mutex abandoned");
        } else if (r != platform::WaitResult::Signaled) {
            log.log_print(LOG_ERROR, id,
                          "Control_Command: com_in 0x%04x Timeout waiting for Mutex 0x%x", command,
                          1u);
            return kMutexTimeout;
        }
    } else {
        log_line(log, kLogTrace, id, "Control_Command: No Mutex no wait");
    }

    Exchange exchange(library, *entry, *port, request, length);
    // With no answer buffer, size_out is 0, so the copy of zero bytes targets this local byte.
    std::uint8_t none = 0;
    const ErrorWord result = exchange.run(answer != nullptr ? answer : &none, size_out);
    exchange.log_result(result);

    // The mutex is released only when it was taken. The exchange's result is returned whatever the
    // release does.
    if (serialised) {
        if (mutex.release())
            log_line(log, kLogTrace, id, "Control_Command: Release Mutex 0x%x done", 1u);
        else
            log.log_print(LOG_ERROR, id, "Control_Command: release Mutex failed");
    }
    return result;
}

ErrorWord set_timeouts(ClhsLibrary& library, std::uint64_t handle, const std::uint32_t* timeouts,
                       std::uint32_t size) {
    driver_entry* entry = log_entry_lookup(library, handle, "Set_Timeouts");
    if (entry == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    // size 0 sets nothing and succeeds before the pointer is checked, so a null pointer with size
    // 0 is accepted.
    if (size == 0)
        return QVR_NOERROR;
    if (timeouts == nullptr) {
        library.log().log_print(LOG_ERROR, entry_log_id(*entry),
                                "Set_Timeouts: wrongvalue timeouts NULL size %d",
                                static_cast<int>(size));
        return kWrongValue;
    }
    // size counts bytes: 8 sets the command and image wait timeouts, and 12 or more sets all
    // three. A size of 1 to 3 stores nothing yet still returns 0.
    const std::uint32_t count = std::min<std::uint32_t>(size / 4, 3);
    for (std::uint32_t i = 0; i < count; ++i)
        std::atomic_ref<std::uint32_t>(entry->timeouts[i]).store(timeouts[i]);
    return QVR_NOERROR;
}

} // namespace qvr::clhs
