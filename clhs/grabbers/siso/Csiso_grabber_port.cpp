/*
 * Drives one DMA channel of an opened board: link detection and link state, camera register
 * access, image-size programming, DMA ring allocation, image polling and release, and trigger
 * setup. Every call uses the grabber's library and handles, with dma() selecting this port's
 * channel. memory_ holds the ring from allocate_buffers. start_acquisition and the polling calls
 * need that ring, and Free_Port must run before the grabber frees its handle. poll_image or
 * take_ready_image gets an image number, fill_image turns it into an AcquiredImage, and
 * release_image hands the buffer back with FG_UNBLOCK. A failed poll unblocks the whole ring
 * instead.
 */
#include "clhs/grabbers/siso/Csiso_grabber_port.h"

#include "clhs/grabbers/siso/Csiso_grabber.h"
#include "clhs/grabbers/siso/Csiso_lib.h"

#include <cstdio>
#include <cstring>

namespace qvr::clhs {
namespace {

constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE);    // 0xA0332001
constexpr ErrorWord kNoMemory = clhs_error(QVR_ERROR_NOMEMORY);        // 0xA0332003
constexpr ErrorWord kTimeout = clhs_error(QVR_ERROR_TIMEOUT);          // 0xA0332005
constexpr ErrorWord kNoHandle = clhs_error(QVR_ERROR_NOT_INITIALIZED); // 0xA0332007
constexpr std::uint32_t kLinkStateLog = 0x80000; // every single link-state reading
constexpr std::uint32_t kFillLevelIdle = 0x8;    // a fill level of 0
// Written as FG_TIMEOUT on this DMA each time program_size runs.
constexpr std::uint32_t kDmaTimeout = 100000;
// Pause after a failed poll so the acquire loop does not spin; a cancel ends it early.
constexpr std::uint32_t kFailedPollPauseMs = 10;
// For this applet only, program_size also writes the per-process buffer X and Y lengths.
constexpr const char* kRaw64Applet = "CLHS-F2 Standard_Design_2x2_Raw64.hap";

// Any value outside the four known states counts as Undefined and is logged as "unknown".
LinkReading reading_of(std::uint32_t state) {
    switch (state) {
    case SGC_PLS_CONNECTED:
        return {LinkClass::Connected, "SGC_PLS_CONNECTED"};
    case SGC_PLS_DISCONNECTED:
        return {LinkClass::Disconnected, "SGC_PLS_DISCONNECTED"};
    case SGC_PLS_CONNECTING:
        return {LinkClass::Connecting, "SGC_PLS_CONNECTING"};
    case SGC_PLS_UNDEFINED:
        return {LinkClass::Undefined, "SGC_PLS_UNDEFINED"};
    default:
        return {LinkClass::Undefined, "unknown"};
    }
}

} // namespace

LinkWaitRules Csiso_grabber_port::link_rules() {
    LinkWaitRules r;
    // L1 ends at once on a connected reading; L2 on any settled reading.
    r.l1 = {20, false, 1, 1, true, false};
    r.l2 = {20, false, 1, 1, true, true};
    r.l2_needs_connected = true;
    r.elapsed_tenths = true;
    r.texts.timed_break = "L%d break after %s";
    return r;
}

Csiso_grabber_port::Csiso_grabber_port(Csiso_grabber& grabber, int port_index_, qvr::Waits& waits)
    : CCLHS_grabber_port(grabber.grabber_index, port_index_, kClass, link_rules(), waits),
      grabber_(grabber) {
    // This is the wanted ring size before allocation. allocate_buffers may lower it, but never
    // below grabber_.minbuf_cont.
    act_bufnum = 5;
}

Csiso_grabber_port::~Csiso_grabber_port() {
    // Both threads call into this port, so they are ended and joined first; 0xFFFFFFFF ms is the
    // largest limit the parameter allows.
    end_acquire_thread();
    join_connection_thread(0xFFFFFFFFu);
}

Csiso_lib& Csiso_grabber_port::lib() const {
    return *grabber_.lib();
}

bool Csiso_grabber_port::board_open() const {
    // True only after SgcInitMaster or SgcInitSlave has produced the board handle.
    return grabber_.board_handle() != nullptr;
}

// ---------------------------------------------------------------------------
// Link

ErrorWord Csiso_grabber_port::Set_Detection(int on) {
    // detection_ caches the last successful enable: a second enable skips the runtime call, but
    // every disable reaches it.
    SgcBoardHandle* board = grabber_.board_handle();
    if (board == nullptr) {
        writelog(LOG_ERROR, "%s::Set_Detection: port[%d.%d] no GenICam board handle", kClass,
                 grabber_index, port_index);
        return kNoHandle;
    }
    if (on != 0 && detection_) {
        writelog(LOG_INFO, "%s::Set_Detection: port[%d.%d] detection already enabled", kClass,
                 grabber_index, port_index);
        return QVR_NOERROR;
    }
    // The flag is cleared before the call, so a failed disable still counts as off. An enable is
    // recorded only after success, so a failed enable is retried on the next call.
    if (on == 0) {
        detection_ = false;
    }
    writelog(LOG_INFO, "%s::Set_Detection: port[%d.%d] %s %d", kClass, grabber_index, port_index,
             SGC_PROP_LINK_DETECTION, on != 0 ? 1 : 0);
    const std::uint32_t value = on != 0 ? 1 : 0;
    const int rc = lib().Sgc_setBoardPropertyWithType(board, SGC_PROP_LINK_DETECTION, &value,
                                                      SGC_PROPERTY_TYPE_UINT, dma());
    if (rc != SGC_OK) {
        writelog(LOG_ERROR, "%s::Set_Detection: port[%d.%d] Sgc_setBoardPropertyWithType failed %d",
                 kClass, grabber_index, port_index, rc);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    if (on != 0) {
        detection_ = true;
    }
    return QVR_NOERROR;
}

ErrorWord Csiso_grabber_port::query_link_state(LinkReading* reading) {
    SgcBoardHandle* board = grabber_.board_handle();
    if (board == nullptr) {
        return kNoHandle;
    }
    // The state is preset to UNDEFINED so that an unset value maps to Undefined.
    std::uint32_t state = SGC_PLS_UNDEFINED;
    const int rc = lib().Sgc_getBoardPropertyWithType(board, SGC_PROP_LINK_STATE, &state,
                                                      SGC_PROPERTY_TYPE_UINT, dma());
    if (rc != SGC_OK) {
        writelog(LOG_ERROR, "%s::LinkState: port[%d.%d] Sgc_getBoardPropertyWithType failed %d",
                 kClass, grabber_index, port_index, rc);
        return QVR_ERROR_DRIVER_NODRIVER;
    }
    *reading = reading_of(state);
    return QVR_NOERROR;
}

int Csiso_grabber_port::LinkState_Connected() {
    // No board handle or a failed query counts as not connected.
    if (!board_open()) {
        return 0;
    }
    LinkReading reading;
    if (query_link_state(&reading) != QVR_NOERROR) {
        return 0;
    }
    // This log has its own level, so per-reading output can be filtered apart from errors.
    writelog(kLinkStateLog, "%s::LinkState_Connected: port[%d.%d] %s", kClass, grabber_index,
             port_index, reading.name);
    return reading.state == LinkClass::Connected ? 1 : 0;
}

ErrorWord Csiso_grabber_port::Wait_connection_thread(std::uint32_t limit_ms) {
    // join_connection_thread reports whether the thread ended within limit_ms; a timeout gives
    // kTimeout.
    const bool done = join_connection_thread(limit_ms);
    writelog(done ? kLogDetail : LOG_ERROR, "%s::Wait_connection_thread: port[%d.%d] %s", kClass,
             grabber_index, port_index, done ? "done" : "failed");
    return done ? QVR_NOERROR : kTimeout;
}

// ---------------------------------------------------------------------------
// Registers

ErrorWord Csiso_grabber_port::raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) {
    SgcBoardHandle* board = grabber_.board_handle();
    if (board == nullptr) {
        writelog(LOG_ERROR, "%s::read_mem: port[%d.%d] not opened", kClass, grabber_index,
                 port_index);
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    // *length carries the capacity in and the byte count the runtime returns out; on failure it is
    // left as passed.
    unsigned int received = *length;
    const int rc = lib().Sgc_DirectRegisterReadMem64(board, dma(), address, buffer, &received);
    if (rc != SGC_OK) {
        writelog(LOG_ERROR, "%s::read_mem: port[%d.%d] Sgc_DirectRegisterReadMem failed with %d",
                 kClass, grabber_index, port_index, rc);
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    *length = received;
    return QVR_NOERROR;
}

ErrorWord Csiso_grabber_port::raw_write(std::uint64_t address, std::uint32_t length,
                                        const void* buffer) {
    SgcBoardHandle* board = grabber_.board_handle();
    if (board == nullptr) {
        writelog(LOG_ERROR, "%s::write_mem: port[%d.%d] not opened", kClass, grabber_index,
                 port_index);
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    const int rc = lib().Sgc_DirectRegisterWriteMem64(board, dma(), address, buffer, length);
    if (rc != SGC_OK) {
        writelog(LOG_ERROR,
                 "%s::write_mem: port[%d.%d] Sgc_DirectRegisterWriteMem failed with %d 0x%x",
                 kClass, grabber_index, port_index, rc, static_cast<unsigned>(address));
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Image size and DMA memory

ErrorWord Csiso_grabber_port::set_acquire_size(int width, int height, int divisor) {
    // Stored only for the meta-mode log line in program_size.
    requested_height_ = height;
    requested_divisor_ = divisor;
    return CCLHS_grabber_port::set_acquire_size(width, height, divisor);
}

int Csiso_grabber_port::set_parameter(int parameter, std::uint32_t value) {
    // Sets one parameter of this port's DMA as uint32 and returns the runtime's code unchanged.
    return lib().Fg_setParameterWithType(grabber_.fg_handle(), parameter, &value, dma(),
                                         FG_PARAM_TYPE_UINT32);
}

ErrorWord Csiso_grabber_port::program_size(int width, int lines) {
    Fg_Struct* fg = grabber_.fg_handle();
    if (fg == nullptr) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s grabber not opened", kClass, port_name);
        return kWrongValue;
    }
    Csiso_lib& l = lib();
    // A failed timeout write is only logged, and the size is still programmed.
    if (const int rc = set_parameter(FG_TIMEOUT, kDmaTimeout); rc != FG_OK) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s FG_TIMEOUT failed %d", kClass, port_name, rc);
    }
    std::uint32_t format = 0;
    if (const int rc =
            l.Fg_getParameterWithType(fg, FG_FORMAT, &format, dma(), FG_PARAM_TYPE_UINT32);
        rc != FG_OK) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s FG_FORMAT failed %d", kClass, port_name, rc);
        // An unread format is treated as 0, which falls to the 8-bit unit below.
        format = 0;
    }
    if (meta_mode == 1) {
        writelog(LOG_INFO,
                 "%s::set_acquire_size: %s meta is enabled height %d calculated height %d "
                 "portnum %d",
                 kClass, port_name, requested_height_, lines, requested_divisor_);
    }
    // Bits per line are computed in 64 bits, so width times bits per pixel cannot overflow int.
    const std::int64_t bits = std::int64_t{width} * bits_per_pixel;
    // FG_WIDTH counts in 16- or 64-bit units for those formats, otherwise bytes. For example, 2048
    // px at 12 bpp is 24576 bits: 384 in the 64-bit format, 3072 otherwise.
    const std::int64_t unit = format == FG_FORMAT_WIDTH_16   ? 16
                              : format == FG_FORMAT_WIDTH_64 ? 64
                                                             : 8;
    // Rejects zero or negative sizes and lines whose byte count would not fit an int32.
    if (bits <= 0 || bits / 8 > 0x7FFFFFFF) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s width %d bits per pixel %d not usable",
                 kClass, port_name, width, bits_per_pixel);
        return kWrongValue;
    }
    // Integer division drops the remainder: 100 px at 10 bpp is 1000 bits, which gives 15 units in
    // the 64-bit format (960 bits).
    const std::uint32_t grabber_width = static_cast<std::uint32_t>(bits / unit);

    ErrorWord result = QVR_NOERROR;
    const struct {
        int parameter;
        const char* name;
        std::uint32_t value;
    } sizes[] = {{FG_WIDTH, "FG_WIDTH", grabber_width},
                 {FG_HEIGHT, "FG_HEIGHT", static_cast<std::uint32_t>(lines)}};
    // Each value is written and read back. A failed write is only logged, but a failed readback
    // makes the result IOFAILURE, and the loop still goes on to the height.
    for (const auto& s : sizes) {
        if (const int rc = set_parameter(s.parameter, s.value); rc != FG_OK) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s set %s %u failed %d", kClass, port_name,
                     s.name, s.value, rc);
        }
        std::uint32_t back = 0;
        const int rc =
            l.Fg_getParameterWithType(fg, s.parameter, &back, dma(), FG_PARAM_TYPE_UINT32);
        if (rc != FG_OK) {
            writelog(LOG_ERROR, "%s::set_acquire_size: %s read %s failed %d", kClass, port_name,
                     s.name, rc);
            result = QVR_ERROR_DRIVER_IOFAILURE;
        } else {
            writelog(LOG_INFO, "%s::set_acquire_size: %s %s set %u read %u", kClass, port_name,
                     s.name, s.value, back);
        }
    }
    // This parameter exists only in some applets: an id above 0 means it is present, and its value
    // is only logged.
    if (const int id = l.Fg_getParameterIdByName(fg, "FG_LINE_PAYLOAD_SIZE"); id > 0) {
        std::uint32_t payload = 0;
        const int rc = l.Fg_getParameterWithType(fg, id, &payload, dma(), FG_PARAM_TYPE_UINT32);
        writelog(rc == FG_OK ? LOG_INFO : LOG_ERROR,
                 "%s::set_acquire_size: %s FG_LINE_PAYLOAD_SIZE %u (%d)", kClass, port_name,
                 payload, rc);
    }
    if (std::strcmp(grabber_.applet, kRaw64Applet) == 0) {
        const struct {
            const char* format;
            std::uint32_t value;
        } lengths[] = {{"Device1_Process%d_BufferA_0_XLength", grabber_width},
                       {"Device1_Process%d_BufferA_0_YLength", static_cast<std::uint32_t>(lines)}};
        for (const auto& p : lengths) {
            char name[64];
            // The port index fills %d, so port 1 names Device1_Process1_BufferA_0_XLength.
            std::snprintf(name, sizeof name, p.format, port_index);
            const int id = l.Fg_getParameterIdByName(fg, name);
            // When the name is unknown, the non-positive id itself is logged as the result.
            const int rc = id > 0 ? set_parameter(id, p.value) : id;
            writelog(rc == FG_OK ? LOG_INFO : LOG_ERROR, "%s::set_acquire_size: %s %s %u (%d)",
                     kClass, port_name, name, p.value, rc);
        }
    }
    // Lines not a whole number of bytes are only logged: 1001 bits still gives a line_width of
    // 125.
    if (bits % 8 != 0) {
        writelog(LOG_ERROR,
                 "%s::set_acquire_size: %s line_width must be a multiple of 8 bits per line %lld",
                 kClass, port_name, static_cast<long long>(bits));
    }
    // line_width is updated even when a readback failed.
    line_width = static_cast<std::int32_t>(bits / 8);
    return result;
}

void Csiso_grabber_port::Free_Port() {
    if (memory_ == nullptr) {
        return;
    }
    writelog(LOG_INFO, "%s::Free_Port: Fg_FreeMemEx %p ", kClass, static_cast<void*>(memory_));
    // memory_ and allocated_buffers are cleared below even if this free fails, so the ring is
    // never freed twice.
    if (const int rc = lib().Fg_FreeMemEx(grabber_.fg_handle(), memory_); rc != FG_OK) {
        writelog(LOG_ERROR, "%s::Free_Port: %s Fg_FreeMemEx failed %d", kClass, port_name, rc);
    }
    memory_ = nullptr;
    allocated_buffers = 0;
}

ErrorWord Csiso_grabber_port::allocate_buffers() {
    // The old ring is freed first, so any failure below leaves the port with no memory.
    Free_Port();
    Fg_Struct* fg = grabber_.fg_handle();
    const int minimum = grabber_.minbuf_cont;
    int count = act_bufnum;
    // dma_length is the byte size of one buffer; the ring is dma_length times count bytes.
    if (fg == nullptr || count < minimum || count < 1 || dma_length <= 0) {
        writelog(LOG_ERROR, "%s::set_acquire_size: %s no DMA memory for %d buffers (at least %d)",
                 kClass, port_name, count, minimum);
        return kNoMemory;
    }
    dma_mem* memory = nullptr;
    while (count >= minimum && count >= 1) {
        const std::size_t size =
            static_cast<std::size_t>(dma_length) * static_cast<std::size_t>(count);
        memory = lib().Fg_AllocMemEx(fg, size, count);
        if (memory != nullptr) {
            break;
        }
        writelog(LOG_ERROR, "%s::set_acquire_size: %s Fg_AllocMemEx(...,%zu,%d) failed", kClass,
                 port_name, size, count);
        // Below twice the minimum the count drops by one, otherwise it halves. With minimum 4 and
        // a count of 10, the tries go 10, 5, 4, then 3 ends the loop.
        count = count < 2 * minimum ? count - 1 : count / 2;
    }
    if (memory == nullptr) {
        // The wanted count stays, so the next size can try again.
        return kNoMemory;
    }
    memory_ = memory;
    // act_bufnum keeps the count that fit, so later allocations start from it.
    act_bufnum = count;
    allocated_buffers = count;
    writelog(LOG_INFO, "%s::set_acquire_size: %s Fg_AllocMemEx(...,%lld,%d) done pMem =%p", kClass,
             port_name, static_cast<long long>(dma_length) * count, count,
             static_cast<void*>(memory_));
    // Buffer numbers start at 1. Each buffer is zeroed so unfilled parts read as 0.
    for (int i = 1; i <= count; ++i) {
        if (void* buffer = lib().Fg_getImagePtrEx(fg, i, dma(), memory_)) {
            std::memset(buffer, 0, static_cast<std::size_t>(dma_length));
        }
    }
    return QVR_NOERROR;
}

// ---------------------------------------------------------------------------
// Acquisition

ErrorWord Csiso_grabber_port::start_acquisition() {
    if (memory_ == nullptr) {
        writelog(LOG_ERROR, "%s::start_acquisition: %s no memory allocated", kClass, port_name);
        return kNoMemory;
    }
    // Reset so the fill-level log in unblock_all refers only to the new run.
    last_image_ = 0;
    const int rc =
        lib().Fg_AcquireEx(grabber_.fg_handle(), dma(), GRAB_INFINITE, ACQ_BLOCK, memory_);
    if (rc != FG_OK) {
        writelog(LOG_ERROR, "%s::start_acquisition: %s Fg_AcquireEx failed with %d", kClass,
                 port_name, rc);
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    writelog(LOG_INFO, "%s::start_acquisition: %s Fg_AcquireEx done with %d buffers", kClass,
             port_name, allocated_buffers);
    return QVR_NOERROR;
}

ErrorWord Csiso_grabber_port::stop_acquisition() {
    if (memory_ == nullptr) {
        writelog(LOG_ERROR, "%s::stop_acquisition: %s no memory allocated", kClass, port_name);
        return kNoMemory;
    }
    const int rc = lib().Fg_stopAcquireEx(grabber_.fg_handle(), dma(), memory_, STOP_ASYNC);
    if (rc != FG_OK) {
        writelog(LOG_ERROR, "%s::stop_acquisition: %s Fg_stopAcquireEx(STOP_ASNC) failed with %d",
                 kClass, port_name, rc);
        return QVR_ERROR_DRIVER_SYSERROR;
    }
    writelog(LOG_INFO, "%s::stop_acquisition: %s Fg_stopAcquireEx(STOP_ASNC) done", kClass,
             port_name);
    // A waiting acquire thread gives its buffer back.
    if (events_ready()) {
        // Wakes an acquire thread waiting in poll_image's failure pause.
        cancel_event().set();
    }
    return QVR_NOERROR;
}

PollResult Csiso_grabber_port::poll_image(AcquiredImage* image) {
    Fg_Struct* fg = grabber_.fg_handle();
    Csiso_lib& l = lib();
    // A non-positive wait time becomes 0 s, so Fg_getImageEx then returns at once.
    const unsigned int wait_s =
        grabber_.image_wait_time > 0 ? static_cast<unsigned int>(grabber_.image_wait_time) : 0;
    const frameindex_t number = l.Fg_getImageEx(fg, SEL_NEXT_IMAGE, 0, dma(), wait_s, memory_);
    // A positive result is an image number, 0 means none yet, and a negative value is an error
    // code.
    if (number > 0) {
        return fill_image(number, image);
    }
    if (number == 0) {
        writelog(kLogDetail, "%s::image_acquire: %s continue poll loop", kClass, port_name);
        return {PollOutcome::None, QVR_NOERROR};
    }
    // After an error, every buffer is unblocked and the overflow and fill level are logged.
    unblock_all(number);
    // A runtime that fails at once (no acquisition) is not asked again at full
    // speed; a cancel ends the pause.
    if (events_ready()) {
        cancel_event().wait(kFailedPollPauseMs);
    }
    return {PollOutcome::None, QVR_NOERROR};
}

PollResult Csiso_grabber_port::fill_image(frameindex_t number, AcquiredImage* image) {
    Fg_Struct* fg = grabber_.fg_handle();
    Csiso_lib& l = lib();
    // Remembered so that unblock_all can log which image came last.
    last_image_ = number;
    std::uint64_t length = 0;
    if (const int rc = l.Fg_getParameterEx(fg, FG_TRANSFER_LEN, &length, dma(), memory_, number);
        rc != FG_OK) {
        // Without its length the image cannot count as complete.
        writelog(LOG_ERROR, "%s::image_acquire: %s FG_TRANSFER_LEN of image %lld failed %d", kClass,
                 port_name, static_cast<long long>(number), rc);
        length = 0;
    }
    image->number = number;
    // The 64-bit transfer length is clamped to fit the 32-bit field.
    image->length = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
    // Only a transfer of at least one full buffer gets its data pointer here. With dma_length
    // 4096, a 4000-byte transfer leaves image->data as the caller passed it.
    if (length >= static_cast<std::uint64_t>(dma_length)) {
        image->data = l.Fg_getImagePtrEx(fg, number, dma(), memory_);
        if (image->data == nullptr) {
            writelog(LOG_ERROR, "%s::image_acquire: %s no address for image %lld", kClass,
                     port_name, static_cast<long long>(number));
            // The buffer is unblocked at once, so a failed image does not keep a ring slot.
            release_image(*image);
            return {PollOutcome::Failed, QVR_ERROR_DRIVER_IOFAILURE};
        }
    }
    return {PollOutcome::Image, QVR_NOERROR};
}

PollResult Csiso_grabber_port::take_ready_image(AcquiredImage* image) {
    // A wait of 0 seconds: an image already in the ring, or the timeout code.
    const frameindex_t number =
        lib().Fg_getImageEx(grabber_.fg_handle(), SEL_NEXT_IMAGE, 0, dma(), 0, memory_);
    if (number > 0) {
        return fill_image(number, image);
    }
    // A timeout only means no image is ready; any other error unblocks the ring.
    if (number < 0 && number != FG_TIMEOUT_ERR) {
        unblock_all(number); // and the acquire thread polls again
    }
    return {PollOutcome::None, QVR_NOERROR};
}

void Csiso_grabber_port::unblock_all(frameindex_t failure) {
    Fg_Struct* fg = grabber_.fg_handle();
    writelog(LOG_ERROR, "%s::image_acquire: %s Fg_getImageEx failed with %lld UNBLOCK_ALL", kClass,
             port_name, static_cast<long long>(failure));
    const frameindex_t rc =
        lib().Fg_setStatusEx(fg, FG_UNBLOCK_ALL, allocated_buffers, dma(), memory_);
    if (rc < 0) {
        writelog(LOG_ERROR, "%s::image_acquire: %s UNBLOCK_ALL failed with %lld", kClass, port_name,
                 static_cast<long long>(rc));
    }
    log_fill_level(last_image_);
}

void Csiso_grabber_port::release_image(const AcquiredImage& image) {
    const frameindex_t rc =
        lib().Fg_setStatusEx(grabber_.fg_handle(), FG_UNBLOCK, image.number, dma(), memory_);
    if (rc < 0) {
        writelog(LOG_ERROR, "%s::image_acquire: %s FG_UNBLOCK %lld failed with %lld", kClass,
                 port_name, static_cast<long long>(image.number), static_cast<long long>(rc));
    }
    // The fill level is logged for images 1, 101, 201 and so on, and for every short transfer.
    if (image.number % 100 == 1 || image.length < static_cast<std::uint32_t>(dma_length)) {
        log_fill_level(image.number);
    }
}

void Csiso_grabber_port::log_fill_level(frameindex_t image) {
    Fg_Struct* fg = grabber_.fg_handle();
    Csiso_lib& l = lib();
    std::uint32_t overflow = 0;
    // Overflow is reported only when the read succeeds and the value is nonzero.
    if (l.Fg_getParameterWithType(fg, FG_OVERFLOW, &overflow, dma(), FG_PARAM_TYPE_UINT32) ==
            FG_OK &&
        overflow != 0) {
        writelog(LOG_ERROR, "%s::image_acquire: %s Overflow detected (%u)", kClass, port_name,
                 overflow);
    }
    std::uint32_t fill = 0;
    if (const int rc =
            l.Fg_getParameterWithType(fg, FG_FILLLEVEL, &fill, dma(), FG_PARAM_TYPE_UINT32);
        rc != FG_OK) {
        writelog(LOG_ERROR, "%s::image_acquire: %s FG_FILLLEVEL failed %d", kClass, port_name, rc);
        return;
    }
    // Fill level 0 goes to the idle log level, 1 to 75 to info, and anything above 75 to error.
    if (fill == 0) {
        writelog(kFillLevelIdle, "%s::image_acquire: %s fill level %u image %lld", kClass,
                 port_name, fill, static_cast<long long>(image));
    } else if (fill <= 75) {
        writelog(LOG_INFO, "%s::image_acquire: %s fill level %u", kClass, port_name, fill);
    } else {
        writelog(LOG_ERROR, "%s::image_acquire: %s fill level %u", kClass, port_name, fill);
    }
}

// ---------------------------------------------------------------------------
// Trigger

ErrorWord Csiso_grabber_port::trigger_step(int parameter, const char* name, std::uint32_t value,
                                           const char* value_name) {
    const int rc = set_parameter(parameter, value);
    // Each failed step maps to DATAERROR, and its name and value are logged.
    if (rc != FG_OK) {
        writelog(LOG_ERROR, "%s::set_trigger: port%d %s  %s failed %d", kClass, port_index, name,
                 value_name, rc);
        return QVR_ERROR_DRIVER_DATAERROR;
    }
    writelog(LOG_INFO, "%s::set_trigger: port%d %s  %s done", kClass, port_index, name, value_name);
    return QVR_NOERROR;
}

ErrorWord Csiso_grabber_port::set_trigger(int mode, std::uint32_t flags) {
    if (grabber_.fg_handle() == nullptr) {
        writelog(LOG_ERROR, "%s::set_trigger: port%d grabber not opened", kClass, port_index);
        return kWrongValue;
    }
    // Any mode other than 1 or 2 only stops triggering.
    if (mode != 1 && mode != 2) {
        return trigger_step(FG_TRIGGERSTATE, "FG_TRIGGERSTATE", TS_ASYNC_STOP, "TS_ASYNC_STOP");
    }
    // The source sent to the camera: the board's own input (front or not,
    // through the trigger logic or bypassing it), GPI 0 for port 0 and GPI 1
    // for the other; flags & 0xF names the input itself (input flags & 7).
    const bool logic = (flags & 0x10) != 0;
    // Bit 0x10 routes through the trigger logic and bit 0x20 picks the back input; without them
    // the front input is bypassed.
    const bool back = (flags & 0x20) != 0;
    const std::uint32_t base = logic ? (back ? NOT_BYPASS_GPI_0 : NOT_BYPASS_FRONT_GPI_0)
                                     : (back ? BYPASS_GPI_0 : BYPASS_FRONT_GPI_0);
    const char* base_name = logic ? (back ? "NOT_BYPASS_GPI" : "NOT_BYPASS_FRONT_GPI")
                                  : (back ? "BYPASS_GPI" : "BYPASS_FRONT_GPI");
    // Nonzero flags & 0xF pick input flags & 7, so flags 0x08 gives input 0 even on port 1.
    // Otherwise port 0 uses input 0 and other ports use input 1.
    const std::uint32_t input = (flags & 0xF) != 0 ? (flags & 7) : (port_index != 0 ? 1 : 0);
    char select_name[40];
    std::snprintf(select_name, sizeof select_name, "%s_%u", base_name, input);

    // Mode 2 sends pulse-width messages to the camera, and mode 1 sends immediate pulses.
    const bool width = mode == 2;
    // The trigger is stopped before the pulse type and source change and re-armed last. Once the
    // stop has succeeded, a failed later step leaves it in TS_ASYNC_STOP.
    ErrorWord e = trigger_step(FG_TRIGGERSTATE, "FG_TRIGGERSTATE", TS_ASYNC_STOP, "TS_ASYNC_STOP");
    if (e == QVR_NOERROR) {
        e = trigger_step(FG_CLHS_TRIGGER_PULSE_MESSAGE, "FG_CLHS_TRIGGER_PULSE_MESSAGE",
                         width ? FG_PULSE_WIDTH : FG_PULSE_IMMEDIATE,
                         width ? "FG_PULSE_WIDTH" : "FG_PULSE_IMMEDIATE");
    }
    if (e == QVR_NOERROR) {
        // The source value is the base constant plus the input number; for flags 0x13 that is
        // NOT_BYPASS_FRONT_GPI_0 plus 3, named NOT_BYPASS_FRONT_GPI_3.
        e = trigger_step(FG_TRIGGERCAMERA_OUT_SELECT, "FG_TRIGGERCAMERA_OUT_SELECT", base + input,
                         select_name);
    }
    if (e == QVR_NOERROR) {
        e = trigger_step(FG_TRIGGERSTATE, "FG_TRIGGERSTATE", TS_ACTIVE, "TS_ACTIVE");
    }
    return e;
}

} // namespace qvr::clhs
