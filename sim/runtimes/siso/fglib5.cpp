// The simulated fglib5 of Silicon Software: boards, applet parameters, DMA
// memory, acquisition and trigger, over the rig's machine. Built as
// libfglib5.so; its exports are the fglib5 entry points of
// clhs/grabbers/siso/siso_runtime.h (checked at compile time below).
//
// Boards are numbered by the vendor's rule from the rig's PCI list
// (siso_sim.h); a board number that is not a simulated board cannot be
// opened. Every call that the rig can fail (vendor-call faults of `qvr-camsim
// ctl callfault`) asks the rig under its own name; the calls of the image
// path skip that question while an acquisition cycles its frames.
// Behaviour, values and choices: sim/README.md, "Simulated Silicon Software
// runtime".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/number.h"
#include "sim/runtimes/siso/dma_ring.h"
#include "sim/runtimes/siso/siso_sim.h"

// C linkage and default visibility, so each entry point is exported under its plain name from the
// shared library.
#define QVR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace qvr::sim;
using namespace qvr::sim::siso;

// Compared exactly with the applet name given at init; only this applet has the per-DMA buffer
// length parameters.
constexpr const char* kRaw64Applet = "CLHS-F2 Standard_Design_2x2_Raw64.hap";
// Ids of the parameters that exist only by name.
constexpr int kLinePayloadId = 900001;
// DMA 1 has its X length at 910002 and its Y length at 910003.
constexpr int kBufferLengthId = 910000; // + 2 x DMA index (+ 1 for the Y length)
constexpr std::uint32_t kDefaultWidth = 1024;
constexpr std::uint32_t kDefaultHeight = 1024;
// FG_TIMEOUT of a DMA until it is set.
constexpr std::uint32_t kDefaultTimeout = 1000000;

// Settings of one DMA; width and height give the transfer size when an acquisition starts, and the
// trigger fields accept only the values trigger_value_ok allows.
struct DmaParams {
    std::uint32_t width = kDefaultWidth;
    std::uint32_t height = kDefaultHeight;
    std::uint32_t timeout = kDefaultTimeout;
    std::uint32_t x_length = 0;
    std::uint32_t y_length = 0;
    std::uint32_t trigger_state = TS_ASYNC_STOP;
    std::uint32_t pulse_message = FG_PULSE_IMMEDIATE;
    std::uint32_t out_select = BYPASS_GPI_0;
};

struct Memory;

// One opened board: its handle, rig session and settings read from the rig at init, and per-DMA
// state guarded by lock.
struct Board {
    Fg_Struct* handle = nullptr;
    std::shared_ptr<Session> session;
    std::uint32_t rig_board = 0;
    std::uint32_t board_number = 0;
    bool slave = false;
    std::string applet;
    // dma, acquiring and acquiring_memory all get this size at init, so one DMA index is valid in
    // all three.
    std::uint32_t dma_count = 0;
    std::uint32_t fg_format = 0;
    std::uint32_t line_payload = 0;

    std::mutex lock;
    std::vector<DmaParams> dma;
    // Set and cleared together with acquiring_memory: a DMA acquires into the Memory named at the
    // same index.
    std::vector<std::shared_ptr<Acquisition>> acquiring; // per DMA
    std::vector<Memory*> acquiring_memory;               // per DMA
};

// Its address is the dma_mem handle given to the caller; the board pointer lets find_memory reject
// memory of another board.
struct Memory {
    std::shared_ptr<Board> board;
    std::unique_ptr<DmaMemory> ring;
};

// Every open board, allocated memory and handed-out text, reached through registry().
struct Registry {
    // At unload, producers stop before the memory they fill goes.
    ~Registry() {
        // At unload, static destruction runs this before the Memory objects in the maps are freed,
        // so no producer writes into freed buffers.
        for (auto& [handle, board] : boards)
            for (auto& acq : board->acquiring)
                if (acq)
                    acq->stop();
    }

    // Guards the two maps, handles and versions; board locks are separate and stop_memory takes
    // only the board's lock.
    std::mutex lock;
    std::unordered_map<const Fg_Struct*, std::shared_ptr<Board>> boards;
    std::unordered_map<const dma_mem*, std::shared_ptr<Memory>> memories;
    // Blocks are never freed: a freed board's block gets magic 0 and new_handle may give it to a
    // later board.
    std::vector<std::unique_ptr<Fg_Struct>> handles; // every block ever handed out
    // Set nodes do not move, so each c_str pointer stays valid until unload; the same text shares
    // one node.
    std::set<std::string> versions;                  // texts handed out by Fg_getSWVersion
};

Registry& registry() {
    // Function-local static, built on first use.
    static Registry r;
    return r;
}

std::shared_ptr<Board> find_board(const Fg_Struct* fg) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    const auto it = r.boards.find(fg);
    // An unknown or freed handle gives null, which callers turn into kInvalidHandle; the
    // shared_ptr keeps the Board alive during the call even if it is freed meanwhile.
    return it != r.boards.end() ? it->second : nullptr;
}

std::shared_ptr<Memory> find_memory(const Board& board, const dma_mem* mem) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    const auto it = r.memories.find(mem);
    // A memory handle of another board counts as unknown.
    if (it == r.memories.end() || it->second->board.get() != &board)
        return nullptr;
    return it->second;
}

std::shared_ptr<Acquisition> acquisition(Board& board, unsigned int dma) {
    std::lock_guard lock(board.lock);
    // Null for a DMA out of range or one that is not acquiring.
    return dma < board.acquiring.size() ? board.acquiring[dma] : nullptr;
}

// The vendor-call fault of `call` on the board, unless the DMA cycles its
// frames (the throughput mode asks the rig nothing per image).
std::optional<int> fault(Board& board, const char* call, const Acquisition* acq = nullptr) {
    // Without an acquisition the rig is always asked; set_parameter never passes one.
    if (acq != nullptr && acq->cycling())
        return std::nullopt;
    return call_fault(*board.session, board.rig_board, call);
}

std::uint32_t number_value(Session& s, std::uint32_t rig_board, const char* key,
                           std::uint32_t fallback) {
    const auto v = qvr::parse_uint(s.value(rig_board, key), 0, 0xFFFFFFFFu);
    // A missing or unparsable rig value gives the fallback.
    return v ? static_cast<std::uint32_t>(*v) : fallback;
}

Fg_Struct* new_handle(const Board& board) {
    Registry& r = registry();
    // Called with the registry locked.
    for (auto& h : r.handles) {
        // Reuses the first block freed by Fg_FreeGrabber before allocating another.
        if (h->magic == 0 && r.boards.find(h.get()) == r.boards.end()) {
            *h = Fg_Struct{kFgMagic, board.rig_board, board.board_number, board.slave ? 1u : 0u};
            return h.get();
        }
    }
    r.handles.push_back(std::make_unique<Fg_Struct>(
        Fg_Struct{kFgMagic, board.rig_board, board.board_number, board.slave ? 1u : 0u}));
    return r.handles.back().get();
}

// Stops the acquisition of `memory` if it runs, and gives the port back to the rig.
void stop_memory(Board& board, Memory& memory) {
    std::shared_ptr<Acquisition> acq;
    unsigned int dma = 0;
    {
        // The acquisition is taken out under the board lock but stopped outside it, since stop
        // joins the producer thread.
        std::lock_guard lock(board.lock);
        for (unsigned int d = 0; d < board.acquiring_memory.size(); ++d) {
            if (board.acquiring_memory[d] == &memory) {
                acq = std::move(board.acquiring[d]);
                board.acquiring_memory[d] = nullptr;
                dma = d;
            }
        }
    }
    // The port is given back and release() balances the hold() of Fg_AcquireEx only when an
    // acquisition was found.
    if (acq) {
        acq->stop();
        board.session->client().release_port(board.rig_board, dma);
        release();
    }
}

// Bytes one image of a DMA takes: FG_WIDTH in the unit of FG_FORMAT, times FG_HEIGHT.
std::uint64_t transfer_bytes(const Board& board, const DmaParams& p) {
    const std::uint64_t unit = board.fg_format == FG_FORMAT_WIDTH_16   ? 2
                               : board.fg_format == FG_FORMAT_WIDTH_64 ? 8
                                                                       : 1;
    // With FG_FORMAT_WIDTH_64, a width of 1024 and a height of 1024 give 1024 x 8 x 1024 = 8388608
    // bytes.
    return std::uint64_t{p.width} * unit * p.height;
}

bool trigger_value_ok(int parameter, std::uint32_t v) {
    switch (parameter) {
    case FG_TRIGGERSTATE:
        return v == TS_ACTIVE || v == TS_ASYNC_STOP;
    case FG_CLHS_TRIGGER_PULSE_MESSAGE:
        return v == FG_PULSE_IMMEDIATE || v == FG_PULSE_WIDTH;
    case FG_TRIGGERCAMERA_OUT_SELECT:
        // Each output base value is accepted, and so is the value one above it.
        for (std::uint32_t base :
             {BYPASS_GPI_0, NOT_BYPASS_GPI_0, BYPASS_FRONT_GPI_0, NOT_BYPASS_FRONT_GPI_0})
            if (v == base || v == base + 1)
                return true;
        return false;
    default:
        // Other parameters have no value check here.
        return true;
    }
}

int set_parameter(Board& board, int parameter, const void* value, unsigned int dma, int type,
                  const char* call) {
    // Only 32-bit unsigned values; the value is copied with memcpy, so its pointer needs no
    // alignment.
    if (value == nullptr || type != FG_PARAM_TYPE_UINT32)
        return kInvalidParameter;
    // The fault is checked before the DMA index, so a faulted call fails with the fault even for a
    // bad index.
    if (auto rc = fault(board, call))
        return *rc;
    std::uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    std::lock_guard lock(board.lock);
    if (dma >= board.dma.size())
        return kInvalidParameter;
    DmaParams& p = board.dma[dma];
    switch (parameter) {
    case FG_WIDTH:
    case FG_HEIGHT:
        // 0 and anything above 0x100000 (1048576) are refused.
        if (v == 0 || v > 0x100000)
            return kInvalidValue;
        (parameter == FG_WIDTH ? p.width : p.height) = v;
        return 0;
    case FG_TIMEOUT:
        p.timeout = v;
        return 0;
    case FG_TRIGGERSTATE:
    case FG_CLHS_TRIGGER_PULSE_MESSAGE:
    case FG_TRIGGERCAMERA_OUT_SELECT:
        if (!trigger_value_ok(parameter, v))
            return kInvalidValue;
        (parameter == FG_TRIGGERSTATE                 ? p.trigger_state
         : parameter == FG_CLHS_TRIGGER_PULSE_MESSAGE ? p.pulse_message
                                                      : p.out_select) = v;
        return 0;
    // Readable through get_parameter but never set here.
    case FG_FORMAT:
    case FG_NR_OF_DMAS:
    case FG_OVERFLOW:
    case FG_FILLLEVEL:
    case kLinePayloadId:
        return kReadOnly;
    default:
        break;
    }
    // Buffer lengths exist only for the raw 64 applet. index / 2 picks the DMA and its parity
    // picks X or Y: 910003 gives index 3, DMA 1, Y.
    if (board.applet == kRaw64Applet && parameter >= kBufferLengthId &&
        parameter < kBufferLengthId + 2 * static_cast<int>(board.dma_count)) {
        const int index = parameter - kBufferLengthId;
        DmaParams& q = board.dma[static_cast<std::size_t>(index / 2)];
        (index % 2 == 0 ? q.x_length : q.y_length) = v;
        return 0;
    }
    return kInvalidParameter;
}

int get_parameter(Board& board, int parameter, void* value, unsigned int dma, int type,
                  const char* call) {
    if (value == nullptr || type != FG_PARAM_TYPE_UINT32)
        return kInvalidParameter;
    // Taken first so the fault check is skipped while this DMA cycles its frames.
    std::shared_ptr<Acquisition> acq = acquisition(board, dma);
    if (auto rc = fault(board, call, acq.get()))
        return *rc;
    std::uint32_t v = 0;
    {
        std::lock_guard lock(board.lock);
        // The DMA count is read whatever dma is passed.
        if (parameter == FG_NR_OF_DMAS) {
            v = board.dma_count;
        } else if (dma >= board.dma.size()) {
            return kInvalidParameter;
        } else {
            const DmaParams& p = board.dma[dma];
            switch (parameter) {
            case FG_WIDTH:
                v = p.width;
                break;
            case FG_HEIGHT:
                v = p.height;
                break;
            case FG_TIMEOUT:
                v = p.timeout;
                break;
            case FG_FORMAT:
                v = board.fg_format;
                break;
            case FG_TRIGGERSTATE:
                v = p.trigger_state;
                break;
            case FG_CLHS_TRIGGER_PULSE_MESSAGE:
                v = p.pulse_message;
                break;
            case FG_TRIGGERCAMERA_OUT_SELECT:
                v = p.out_select;
                break;
            case FG_OVERFLOW:
            case FG_FILLLEVEL:
                break; // from the acquisition, below
            case kLinePayloadId:
                // A board whose rig gives no line payload has no such parameter.
                if (board.line_payload == 0)
                    return kInvalidParameter;
                v = board.line_payload;
                break;
            default:
                if (board.applet == kRaw64Applet && parameter >= kBufferLengthId &&
                    parameter < kBufferLengthId + 2 * static_cast<int>(board.dma_count)) {
                    const int index = parameter - kBufferLengthId;
                    const DmaParams& q = board.dma[static_cast<std::size_t>(index / 2)];
                    v = index % 2 == 0 ? q.x_length : q.y_length;
                    break;
                }
                return kInvalidParameter;
            }
        }
    }
    // Read after the board lock is dropped, from the acquisition's own lock; an idle DMA reads 0,
    // and reading FG_OVERFLOW resets the count.
    if (parameter == FG_OVERFLOW)
        v = acq ? acq->take_overflow() : 0;
    else if (parameter == FG_FILLLEVEL)
        v = acq ? acq->fill_level() : 0;
    std::memcpy(value, &v, sizeof v);
    return 0;
}

Fg_Struct* init_board(const char* applet, unsigned int board_number, bool slave) {
    // A null or empty applet name opens nothing.
    if (applet == nullptr || applet[0] == '\0')
        return nullptr;
    std::shared_ptr<Session> s = session();
    const auto rig_board = s->rig_board(board_number);
    if (!rig_board)
        return nullptr; // no such board, or not one the rig simulates
    const machine::Result opened = s->client().open_board(
        *rig_board, slave ? machine::BoardRole::Slave : machine::BoardRole::Master, "Fg_InitEx");
    if (!opened.ok())
        return nullptr;
    // Taken once the rig has opened the board; Fg_FreeGrabber releases it.
    hold();
    auto board = std::make_shared<Board>();
    board->session = s;
    board->rig_board = *rig_board;
    board->board_number = board_number;
    board->slave = slave;
    board->applet = applet;
    // Two DMAs unless the rig says otherwise.
    board->dma_count = number_value(*s, *rig_board, "dma_count", 2);
    board->fg_format = number_value(*s, *rig_board, "fg_format", 0);
    board->line_payload = number_value(*s, *rig_board, "line_payload", 0);
    board->dma.resize(board->dma_count);
    board->acquiring.resize(board->dma_count);
    board->acquiring_memory.resize(board->dma_count);
    Registry& r = registry();
    // The registry stays locked from new_handle to emplace, so a reused block cannot go to two
    // boards.
    std::lock_guard lock(r.lock);
    board->handle = new_handle(*board);
    r.boards.emplace(board->handle, board);
    return board->handle;
}

const char* keep_text(const std::string& text) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    // The returned pointer stays valid for the library's lifetime.
    return r.versions.insert(text).first->c_str();
}

} // namespace

// ---------------------------------------------------------------------------
// Boards

QVR_EXPORT Fg_Struct* Fg_InitEx(const char* applet, unsigned int board, int is_slave) {
    return init_board(applet, board, is_slave != 0);
}

QVR_EXPORT Fg_Struct* Fg_Init(const char* applet, unsigned int board) {
    // Always opened as master.
    return init_board(applet, board, false);
}

QVR_EXPORT int Fg_FreeGrabber(Fg_Struct* fg) {
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    // A faulted call leaves the board open and its memory untouched.
    if (auto rc = fault(*board, "Fg_FreeGrabber"))
        return *rc;
    std::vector<std::shared_ptr<Memory>> memories;
    {
        Registry& r = registry();
        std::lock_guard lock(r.lock);
        for (auto it = r.memories.begin(); it != r.memories.end();) {
            // The board's memories leave the registry with it, so their handles stop working at
            // once.
            if (it->second->board == board) {
                memories.push_back(std::move(it->second));
                it = r.memories.erase(it);
            } else {
                ++it;
            }
        }
        r.boards.erase(fg);
        // Zeroing magic marks the block free for new_handle.
        fg->magic = 0;
    }
    // Acquisitions are stopped only after the registry lock is released, since stopping joins
    // producer threads.
    for (auto& m : memories)
        stop_memory(*board, *m);
    // Drops these references only after the producers have stopped.
    memories.clear();
    board->session->client().close_board(board->rig_board);
    release();
    return 0;
}

QVR_EXPORT int Fg_getSystemInformation(Fg_Struct* fg, int selector, int property, int board_number,
                                       void* buffer, unsigned int* size) {
    (void)fg;
    (void)property;
    // The board comes from board_number; fg is not looked at.
    if (buffer == nullptr || size == nullptr || board_number < 0)
        return kInvalidParameter;
    std::shared_ptr<Session> s = session();
    const auto rig_board = s->rig_board(static_cast<std::uint32_t>(board_number));
    if (!rig_board)
        return kNoBoard;
    if (auto rc = call_fault(*s, *rig_board, "Fg_getSystemInformation"))
        return *rc;
    if (selector != INFO_BOARDSERIALNO)
        return kNotSupported;
    const std::string text = std::to_string(s->machine()->boards[*rig_board].serial);
    const unsigned int needed = static_cast<unsigned int>(text.size() + 1);
    // Too small a buffer gets the needed size back, the terminating NUL included: serial 12345
    // needs 6.
    if (*size < needed) {
        *size = needed;
        return kBufferTooSmall;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return 0;
}

QVR_EXPORT int Fg_findApplet(unsigned int board_number, char* path, size_t size) {
    if (path == nullptr || size == 0)
        return kInvalidParameter;
    std::shared_ptr<Session> s = session();
    const auto rig_board = s->rig_board(board_number);
    if (!rig_board)
        return kNoBoard;
    if (auto rc = call_fault(*s, *rig_board, "Fg_findApplet"))
        return *rc;
    const std::string applet = s->value(*rig_board, "applet");
    // Unlike Fg_getSystemInformation, no needed size is given back.
    if (applet.size() + 1 > size)
        return kBufferTooSmall;
    std::memcpy(path, applet.c_str(), applet.size() + 1);
    return 0;
}

QVR_EXPORT const char* Fg_getSWVersion(void) {
    std::shared_ptr<Session> s = session();
    const machine::MachineInfo* info = s->machine();
    // Reports the runtime version of the first board of this vendor, or "unknown" with no machine
    // or no such board.
    if (info != nullptr)
        for (const BoardConfig& b : info->boards)
            if (b.vendor == Vendor::Siso)
                return keep_text(b.value("runtime_version"));
    return keep_text("unknown");
}

// ---------------------------------------------------------------------------
// Parameters

QVR_EXPORT int Fg_getParameterWithType(Fg_Struct* fg, int parameter, void* value, unsigned int dma,
                                       int type) {
    std::shared_ptr<Board> board = find_board(fg);
    return board ? get_parameter(*board, parameter, value, dma, type, "Fg_getParameterWithType")
                 : kInvalidHandle;
}

QVR_EXPORT int Fg_getParameter(Fg_Struct* fg, int parameter, void* value, unsigned int dma) {
    std::shared_ptr<Board> board = find_board(fg);
    // The untyped forms assume a 32-bit unsigned value and give the fault check their own name.
    return board ? get_parameter(*board, parameter, value, dma, FG_PARAM_TYPE_UINT32,
                                 "Fg_getParameter")
                 : kInvalidHandle;
}

QVR_EXPORT int Fg_setParameterWithType(Fg_Struct* fg, int parameter, const void* value,
                                       unsigned int dma, int type) {
    std::shared_ptr<Board> board = find_board(fg);
    return board ? set_parameter(*board, parameter, value, dma, type, "Fg_setParameterWithType")
                 : kInvalidHandle;
}

QVR_EXPORT int Fg_setParameter(Fg_Struct* fg, int parameter, const void* value, unsigned int dma) {
    std::shared_ptr<Board> board = find_board(fg);
    return board ? set_parameter(*board, parameter, value, dma, FG_PARAM_TYPE_UINT32,
                                 "Fg_setParameter")
                 : kInvalidHandle;
}

QVR_EXPORT int Fg_getParameterIdByName(Fg_Struct* fg, const char* name) {
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    if (name == nullptr)
        return kInvalidParameter;
    if (auto rc = fault(*board, "Fg_getParameterIdByName"))
        return *rc;
    static const struct {
        const char* name;
        int id;
    } kNamed[] = {{"FG_WIDTH", FG_WIDTH},
                  {"FG_HEIGHT", FG_HEIGHT},
                  {"FG_TIMEOUT", FG_TIMEOUT},
                  {"FG_FORMAT", FG_FORMAT},
                  {"FG_NR_OF_DMAS", FG_NR_OF_DMAS},
                  {"FG_TRANSFER_LEN", FG_TRANSFER_LEN},
                  {"FG_TRIGGERSTATE", FG_TRIGGERSTATE},
                  {"FG_CLHS_TRIGGER_PULSE_MESSAGE", FG_CLHS_TRIGGER_PULSE_MESSAGE},
                  {"FG_TRIGGERCAMERA_OUT_SELECT", FG_TRIGGERCAMERA_OUT_SELECT},
                  {"FG_FILLLEVEL", FG_FILLLEVEL},
                  {"FG_OVERFLOW", FG_OVERFLOW}};
    for (const auto& n : kNamed)
        if (std::strcmp(name, n.name) == 0)
            return n.id;
    // Known only when the rig gives the board a line payload.
    if (std::strcmp(name, "FG_LINE_PAYLOAD_SIZE") == 0)
        return board->line_payload != 0 ? kLinePayloadId : kInvalidParameter;
    if (board->applet == kRaw64Applet) {
        // Builds each DMA's two names and compares: DMA 1's XLength gives 910002.
        for (std::uint32_t d = 0; d < board->dma_count; ++d) {
            char x[64], y[64];
            std::snprintf(x, sizeof x, "Device1_Process%u_BufferA_0_XLength", d);
            std::snprintf(y, sizeof y, "Device1_Process%u_BufferA_0_YLength", d);
            if (std::strcmp(name, x) == 0)
                return kBufferLengthId + static_cast<int>(2 * d);
            if (std::strcmp(name, y) == 0)
                return kBufferLengthId + static_cast<int>(2 * d + 1);
        }
    }
    return kInvalidParameter;
}

QVR_EXPORT int Fg_getParameterProperty(Fg_Struct* fg, int parameter, int property, void* buffer,
                                       int* size) {
    (void)parameter;
    (void)property;
    (void)buffer;
    (void)size;
    // Properties are supported for no parameter; only the handle is checked.
    return find_board(fg) ? kNotSupported : kInvalidHandle;
}

// ---------------------------------------------------------------------------
// DMA memory

QVR_EXPORT dma_mem* Fg_AllocMemEx(Fg_Struct* fg, size_t size, frameindex_t count) {
    std::shared_ptr<Board> board = find_board(fg);
    // size is the whole ring and must split evenly: 8388608 bytes in 4 buffers gives 2097152 each.
    // At most 0xFFFF buffers.
    if (!board || count < 1 || count > 0xFFFF || size == 0 ||
        size % static_cast<size_t>(count) != 0)
        return nullptr;
    // A faulted call gives no memory, and no code tells why.
    if (fault(*board, "Fg_AllocMemEx"))
        return nullptr;
    auto memory = std::make_shared<Memory>();
    memory->board = board;
    memory->ring =
        DmaMemory::allocate(size / static_cast<size_t>(count), static_cast<std::uint32_t>(count));
    if (!memory->ring)
        return nullptr;
    // The handle is the Memory's address, not the buffers'.
    dma_mem* handle = reinterpret_cast<dma_mem*>(memory.get());
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.memories.emplace(handle, std::move(memory));
    return handle;
}

QVR_EXPORT int Fg_FreeMemEx(Fg_Struct* fg, dma_mem* mem) {
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    if (!memory)
        return kInvalidHandle;
    if (auto rc = fault(*board, "Fg_FreeMemEx"))
        return *rc;
    // The producer is stopped before the registry's reference goes; the buffers are freed only
    // when the last reference, this local one included, is dropped.
    stop_memory(*board, *memory);
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.memories.erase(mem);
    return 0;
}

QVR_EXPORT void* Fg_getImagePtrEx(Fg_Struct* fg, frameindex_t image, unsigned int dma,
                                  dma_mem* mem) {
    std::shared_ptr<Board> board = find_board(fg);
    if (!board || image < 1)
        return nullptr;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    if (!memory || dma >= board->dma_count)
        return nullptr;
    std::shared_ptr<Acquisition> acq = acquisition(*board, dma);
    if (fault(*board, "Fg_getImagePtrEx", acq.get()))
        return nullptr;
    // Gives the buffer of the image's ring slot whether or not that image is blocked there; image
    // n maps to buffer (n - 1) mod count.
    return memory->ring->buffer(image);
}

// ---------------------------------------------------------------------------
// Acquisition

QVR_EXPORT int Fg_AcquireEx(Fg_Struct* fg, unsigned int dma, frameindex_t count, int flag,
                            dma_mem* mem) {
    (void)flag; // every acquisition blocks its buffers until they are given back
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    if (!memory || dma >= board->dma_count || (count < 1 && count != GRAB_INFINITE))
        return kInvalidParameter;
    AcquireSetup setup;
    {
        std::lock_guard lock(board->lock);
        // One acquisition per DMA; the transfer size comes from the DMA's settings at this moment.
        if (board->acquiring[dma])
            return kBusy;
        setup.transfer_bytes = transfer_bytes(*board, board->dma[dma]);
    }
    Session& s = *board->session;
    const machine::Result claimed = s.client().claim_port(board->rig_board, dma, "Fg_AcquireEx");
    if (!claimed.ok())
        return claimed.status == qvr::sim::rig::Status::Refused ? kBusy : code_of(claimed);
    // Balanced by release() in stop_memory, or just below when the frame info cannot be read.
    hold();
    const machine::Result info = s.client().frame_info(board->rig_board, dma, setup.info);
    if (!info.ok()) {
        s.client().release_port(board->rig_board, dma);
        release();
        return code_of(info);
    }
    std::string cycle;
    // Without a frame_cycle value, or with one that does not parse, every frame is generated.
    if (s.client().board_value(board->rig_board, "frame_cycle", cycle).ok()) {
        const auto c = qvr::parse_uint(cycle, 10, 64);
        setup.cycle = c ? static_cast<std::uint32_t>(*c) : 0;
    }
    setup.session = board->session;
    setup.rig_board = board->rig_board;
    setup.port = dma;
    setup.images = count;
    auto acq = std::make_shared<Acquisition>(*memory->ring, std::move(setup));
    // Started before it is stored for the DMA; the busy check above ran under an earlier lock.
    acq->start();
    std::lock_guard lock(board->lock);
    board->acquiring[dma] = std::move(acq);
    board->acquiring_memory[dma] = memory.get();
    return 0;
}

QVR_EXPORT int Fg_stopAcquireEx(Fg_Struct* fg, unsigned int dma, dma_mem* mem, int flag) {
    (void)flag;
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    if (!memory || dma >= board->dma_count)
        return kInvalidParameter;
    if (auto rc = fault(*board, "Fg_stopAcquireEx"))
        return *rc;
    {
        std::lock_guard lock(board->lock);
        // Only stops a DMA that acquires into this very memory.
        if (board->acquiring_memory[dma] != memory.get())
            return kNotAcquiring;
    }
    stop_memory(*board, *memory);
    return 0;
}

QVR_EXPORT frameindex_t Fg_getImageEx(Fg_Struct* fg, int selector, frameindex_t image,
                                      unsigned int dma, unsigned int timeout_s, dma_mem* mem) {
    (void)image;
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    // Only the next image can be asked for; the image argument is not used.
    if (!memory || dma >= board->dma_count || selector != SEL_NEXT_IMAGE)
        return kInvalidParameter;
    std::shared_ptr<Acquisition> acq;
    {
        std::lock_guard lock(board->lock);
        if (board->acquiring_memory[dma] == memory.get())
            acq = board->acquiring[dma];
    }
    // The fault comes before the acquiring check, so a faulted call fails even when nothing runs.
    if (auto rc = fault(*board, "Fg_getImageEx", acq.get()))
        return *rc;
    if (!acq)
        return kNotAcquiring;
    // Blocks up to timeout_s seconds in next_image, with no board or registry lock held.
    return acq->next_image(timeout_s);
}

QVR_EXPORT int Fg_getParameterEx(Fg_Struct* fg, int parameter, void* value, unsigned int dma,
                                 dma_mem* mem, frameindex_t image) {
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    if (!memory || value == nullptr || dma >= board->dma_count)
        return kInvalidParameter;
    // Every parameter but the transfer length goes through get_parameter for this DMA.
    if (parameter != FG_TRANSFER_LEN)
        return get_parameter(*board, parameter, value, dma, FG_PARAM_TYPE_UINT32,
                             "Fg_getParameterEx");
    std::shared_ptr<Acquisition> acq = acquisition(*board, dma);
    if (auto rc = fault(*board, "Fg_getParameterEx", acq.get()))
        return *rc;
    if (!acq)
        return kNotAcquiring;
    const auto length = acq->transfer_length(image);
    if (!length)
        return kNoImage;
    const std::uint64_t v = *length;
    // The length is written as 64 bits, so value must have room for eight bytes.
    std::memcpy(value, &v, sizeof v);
    return 0;
}

QVR_EXPORT frameindex_t Fg_setStatusEx(Fg_Struct* fg, int parameter, frameindex_t data,
                                       unsigned int dma, dma_mem* mem) {
    std::shared_ptr<Board> board = find_board(fg);
    if (!board)
        return kInvalidHandle;
    std::shared_ptr<Memory> memory = find_memory(*board, mem);
    if (!memory || dma >= board->dma_count)
        return kInvalidParameter;
    std::shared_ptr<Acquisition> acq = acquisition(*board, dma);
    if (auto rc = fault(*board, "Fg_setStatusEx", acq.get()))
        return *rc;
    if (!acq)
        return kNotAcquiring;
    // Returns 0 or kNoImage from unblock; the other status parameters are not supported.
    switch (parameter) {
    case FG_UNBLOCK:
        return acq->unblock(data);
    case FG_UNBLOCK_ALL:
        return acq->unblock_all();
    default:
        return kNotSupported;
    }
}

QVR_EXPORT frameindex_t Fg_getStatusEx(Fg_Struct* fg, int parameter, frameindex_t data,
                                       unsigned int dma, dma_mem* mem) {
    (void)parameter;
    (void)data;
    (void)dma;
    (void)mem;
    // No status can be read; only the handle is checked.
    return find_board(fg) ? kNotSupported : kInvalidHandle;
}

// The exports have the shapes the back-end binds.
static_assert(std::is_same_v<decltype(&Fg_Init), Fg_Init_t>);
// Compilation stops if an export's signature no longer matches the function-pointer type the
// runtime header declares for it.
static_assert(std::is_same_v<decltype(&Fg_InitEx), Fg_InitEx_t>);
static_assert(std::is_same_v<decltype(&Fg_FreeGrabber), Fg_FreeGrabber_t>);
static_assert(std::is_same_v<decltype(&Fg_getSystemInformation), Fg_getSystemInformation_t>);
static_assert(std::is_same_v<decltype(&Fg_findApplet), Fg_findApplet_t>);
static_assert(std::is_same_v<decltype(&Fg_getSWVersion), Fg_getSWVersion_t>);
static_assert(std::is_same_v<decltype(&Fg_getParameter), Fg_getParameter_t>);
static_assert(std::is_same_v<decltype(&Fg_getParameterWithType), Fg_getParameterWithType_t>);
static_assert(std::is_same_v<decltype(&Fg_setParameter), Fg_setParameter_t>);
static_assert(std::is_same_v<decltype(&Fg_setParameterWithType), Fg_setParameterWithType_t>);
static_assert(std::is_same_v<decltype(&Fg_getParameterIdByName), Fg_getParameterIdByName_t>);
static_assert(std::is_same_v<decltype(&Fg_getParameterProperty), Fg_getParameterProperty_t>);
static_assert(std::is_same_v<decltype(&Fg_AllocMemEx), Fg_AllocMemEx_t>);
static_assert(std::is_same_v<decltype(&Fg_FreeMemEx), Fg_FreeMemEx_t>);
static_assert(std::is_same_v<decltype(&Fg_getParameterEx), Fg_getParameterEx_t>);
static_assert(std::is_same_v<decltype(&Fg_getImagePtrEx), Fg_getImagePtrEx_t>);
static_assert(std::is_same_v<decltype(&Fg_AcquireEx), Fg_AcquireEx_t>);
static_assert(std::is_same_v<decltype(&Fg_stopAcquireEx), Fg_stopAcquireEx_t>);
static_assert(std::is_same_v<decltype(&Fg_setStatusEx), Fg_setStatusEx_t>);
static_assert(std::is_same_v<decltype(&Fg_getImageEx), Fg_getImageEx_t>);
static_assert(std::is_same_v<decltype(&Fg_getStatusEx), Fg_getStatusEx_t>);
