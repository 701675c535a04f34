/*
 * Keeps a named shared memory block that every process using the driver maps, and answers grabber,
 * port and camera queries from it. The first process to open creates the block and becomes master;
 * later ones attach as slaves and add to its open_count. Block flags mark grabber discovery,
 * camera discovery and table building; while they are set, most queries answer
 * QVR_ERROR_DRIVER_DEVICEBUSY, and wait_for_tables lets a slave wait them out. Grabber objects,
 * their port pointers, vendors and runtime loaders are per process and sit beside the block. On
 * close, the master closes the block's grabbers, then after a short pause the grabber objects go
 * before the loaders they call into.
 */
#include "clhs/discovery/Cclhs_shmem.h"

#include "clhs/grabbers/clhs_grabber.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "clhs/discovery/vendor_backends.h"
#include "clhs/log/clhs_log.h"
#include "platform/process.h"

namespace qvr::clhs {
namespace {

// Used once, by close, between unmapping the block and releasing the grabber objects and loaders.
constexpr std::uint32_t kSettleMs =
    50; // close: let the vendor runtimes finish before they are freed

// Range checks done before an index reaches the block's fixed arrays or the per-process tables;
// negative values, such as the -1 of an unused pair, fail them.
bool valid_grabber(int g) {
    return g >= 0 && g < MAX_GRABBER_NUM;
}
bool valid_port(int p) {
    return p >= 0 && p < MAX_GRABBER_PORTS;
}
bool valid_camera(int c) {
    return c >= 0 && c < MAX_CAMERA_NUM;
}

// An unused camera record: no number, no configuration, and no ports. The
// pairs are -1/-1 rather than zero-filled, since 0/0 names a real port, and a
// fresh record must not answer for the camera on grabber 0, port 0.
void clear_camera(camera_struct& c) {
    // Assigning a fresh camera_struct first puts every other field back to its default before the
    // markers below are set.
    c = camera_struct{};
    c.qvr_number = kNoQvrNumber;
    c.selected_config = kNoConfig;
    for (grabber_port_pair& pair : c.grabber_port_assign)
        pair = {-1, -1};
}

// Length of a text field of the block, which another process may have left
// without its terminating zero.
std::size_t field_length(const char* field, std::size_t size) {
    // strnlen stops at size, so an unterminated field gives size rather than a read past the
    // field.
    return strnlen(field, size);
}

} // namespace

// The masks are tested in the order SISO, KAYA, DALSA, so a type with bits in more than one mask
// takes the first match; a type with none, such as 0 in an unused record, gives None.
GrabberVendor grabber_vendor(std::uint32_t grabber_type) {
    if ((grabber_type & GRABBER_MASK_SISO) != 0)
        return GrabberVendor::Siso;
    if ((grabber_type & GRABBER_MASK_KAYA) != 0)
        return GrabberVendor::Kaya;
    if ((grabber_type & GRABBER_MASK_DALSA) != 0)
        return GrabberVendor::Dalsa;
    return GrabberVendor::None;
}

// The low three bits hold the port count minus one, and an entry of 0 means no configuration: 0
// gives 0, 0x12 gives 2 + 1 = 3, 0x7 gives 8.
int config_ports(std::uint64_t entry) {
    return entry == 0 ? 0 : static_cast<int>(entry & 7) + 1;
}

// The library form makes and owns its vendor back-ends, and backends_ refers to them; the camera
// serials start at -1, the value reset_clhs_camera also restores.
Cclhs_shmem::Cclhs_shmem(std::atomic<std::uint32_t>& general_bits, Waits& waits)
    : own_backends_(make_vendor_backends(waits)), backends_(*own_backends_),
      general_bits_(general_bits), waits_(waits) {
    camera_serial_.fill(-1);
}

// The test form uses the caller's back-ends by reference and owns none, so they must outlive this
// object.
Cclhs_shmem::Cclhs_shmem(std::atomic<std::uint32_t>& general_bits, Cclhs_backends& backends,
                         Waits& waits)
    : backends_(backends), general_bits_(general_bits), waits_(waits) {
    camera_serial_.fill(-1);
}

Cclhs_shmem::~Cclhs_shmem() {
    // Grabber objects go before the runtimes they call into are freed (a
    // grabber's destructor closes its board through the runtime).
    release_vendor_objects();
    // Here unmap(false) only gives up this process's share of open_count and the master flags; it
    // closes no grabber, since release_vendor_objects has already deleted them.
    if (block_ != nullptr)
        unmap(false);
}

// Deletes every grabber object and then frees the runtime loaders once; loaders_ keeps the second
// call, from close and then the destructor, from freeing them again.
void Cclhs_shmem::release_vendor_objects() {
    // This process is done with its boards: its attachments end with it.
    for (int g = 0; g < MAX_GRABBER_NUM; ++g) {
        if (grabber_[g] != nullptr)
            grabber_[g]->use_count = 0;
        delete_grabber(g);
    }
    if (loaders_) {
        backends_.free_loaders();
        loaders_ = false;
        writelog(LOG_INFO, "Cclhs_shmem: siso library class deleted");
        writelog(LOG_INFO, "Cclhs_shmem: kaya library class deleted");
    }
}

// The vendor is recorded only when set_grabber accepted the index; for an index out of range the
// object is destroyed inside set_grabber.
void Cclhs_shmem::adopt_grabber(int grabber, std::unique_ptr<CCLHS_grabber> object,
                                GrabberVendor vendor) {
    if (set_grabber(grabber, std::move(object)))
        grabber_vendor_[grabber] = vendor;
}

// A message goes out only when a log is attached and its level shares at least one bit with the
// mask given to set_log.
void Cclhs_shmem::writelog(std::uint32_t level, const char* format, ...) const {
    if (log_ == nullptr || (level & log_mask_) == 0)
        return;
    va_list args;
    va_start(args, format);
    log_->vlog_print(level, 0, format, args);
    va_end(args);
}

void Cclhs_shmem::set_log(Cclhs_log* log, std::uint32_t mask) {
    log_ = log;
    log_mask_ = mask;
}

// open_count and dc_flags are changed by other processes at the same time, so they are reached
// through atomic_ref views; both need a mapped block.
std::atomic_ref<std::uint32_t> Cclhs_shmem::open_count_ref() const {
    return std::atomic_ref<std::uint32_t>(block_->header.open_count);
}

std::atomic_ref<std::uint32_t> Cclhs_shmem::flags_ref() const {
    return std::atomic_ref<std::uint32_t>(block_->header.dc_flags);
}

// False without a block; with several bits in the mask, any one of them set is enough.
bool Cclhs_shmem::flag_set(std::uint32_t bits) const {
    return block_ != nullptr && (flags_ref().load() & bits) != 0;
}

// Camera discovery runs, or (for the other processes) the master has not
// ended its first discovery yet.
bool Cclhs_shmem::tables_busy() const {
    return flag_set(DC_FLAG_CAMERA_DISCOVERY) ||
           (master_ == 0 && flag_set(DC_FLAG_TABLES_BUILDING));
}

// ---- life cycle ----------------------------------------------------------------

void Cclhs_shmem::create_block(void* view) {
    // Runs only in the creating process, before any other can attach: it counts itself as the one
    // holder, takes the master flag and marks the tables as building until that flag is cleared.
    auto* b = static_cast<dc_block*>(view); // zero-filled by the platform layer
    b->header.open_count = 1;
    b->header.dc_flags = DC_FLAG_MASTER | DC_FLAG_TABLES_BUILDING;
    b->header.master_process_id = platform::current_process_id();
    for (camera_struct& c : b->camera)
        clear_camera(c);
}

// Opens are counted per object: opening an object that is already mapped only raises
// instance_open_count_, and close must be called as many times before it unmaps.
ErrorWord Cclhs_shmem::open() {
    ++instance_open_count_;
    if (block_ != nullptr) {
        writelog(LOG_INFO, "Cclhs_shmem::open: same instance open again opened %d",
                 instance_open_count_);
        return QVR_NOERROR;
    }
    // Attaching and creating are one step: nobody can attach between the
    // creator's test and its set-up, and a block whose holders all died
    // counts as absent, so a killed master leaves nothing behind.
    platform::SharedMemory m = platform::SharedMemory::open_or_create(
        kDcBlockName, kDcBlockSize, [this](void* view) { create_block(view); });
    // A failed mapping takes back this call's count, so a later open starts from the same count.
    if (!m.valid()) {
        if (instance_open_count_ > 0)
            --instance_open_count_;
        writelog(LOG_ERROR, "Cclhs_shmem::open: FileMapping %s failed QVR_ERROR_NOMEMORY errno %d",
                 kDcBlockName, m.error());
        return kDcNoMemory;
    }
    mapping_ = std::move(m);
    block_ = static_cast<dc_block*>(mapping_.data());
    // The creator is master and already counted by create_block, so only an attaching process adds
    // one to open_count.
    if (mapping_.created()) {
        master_ = 1;
        writelog(LOG_INFO, "Cclhs_shmem::open: FileMapping %s created, master process %d",
                 kDcBlockName, block_->header.master_process_id);
    } else {
        open_count_ref().fetch_add(1);
        master_ = 0;
        writelog(LOG_INFO, "Cclhs_shmem::open: FileMapping %s opened open_count %u", kDcBlockName,
                 open_count_ref().load());
    }
    // The runtime loaders load nothing before discovery.
    if (!loaders_) {
        // loaders_ limits this to once per open and close cycle: release_vendor_objects clears it,
        // so a reopen after close makes the loaders again.
        backends_.create_loaders(log_);
        loaders_ = true;
        writelog(LOG_INFO, "Cclhs_shmem::open: runtime loaders created");
    }
    return QVR_NOERROR;
}

// The master gives up the master and building flags first, so other processes stop seeing a master
// in this block.
void Cclhs_shmem::unmap(bool release_grabbers) {
    if (master_ != 0)
        flags_ref().fetch_and(~(DC_FLAG_MASTER | DC_FLAG_TABLES_BUILDING));
    if (release_grabbers) {
        // The master's close ends the grabbers in record order up to the
        // first free record. A closed grabber object is deleted too, so no
        // port pointer outlives its board.
        for (int g = 0; g < MAX_GRABBER_NUM && block_->grabber[g].grabber_type != 0; ++g) {
            if (grabber_[g] != nullptr) {
                const ErrorWord err = grabber_[g]->Close();
                if (err != QVR_NOERROR)
                    writelog(LOG_ERROR, "Cclhs_shmem::close: grabber[%d] Close failed 0x%x", g,
                             err);
            }
            delete_grabber(g);
        }
        // The Sapera manager stays open from grabber discovery while DALSA
        // records exist; it was opened once, so it is closed once.
        for (const grabber_struct& g : block_->grabber) {
            if (g.grabber_type != 0 && grabber_vendor(g.grabber_type) == GrabberVendor::Dalsa) {
                backends_.sap_close();
                writelog(LOG_INFO, "Cclhs_shmem::close: SapManager::Close() done");
                break;
            }
        }
    }
    // The count drops in a compare-exchange loop that stops at 0, so an extra unmap cannot wrap
    // it: 3 becomes 2, 0 stays 0.
    std::atomic_ref<std::uint32_t> count = open_count_ref();
    std::uint32_t seen = count.load();
    while (seen > 0 && !count.compare_exchange_weak(seen, seen - 1)) {
    }
    // block_ is cleared before the view is closed; methods that test block_ then answer as if
    // nothing were open.
    block_ = nullptr;
    mapping_.close();
}

ErrorWord Cclhs_shmem::close() {
    // Only the last close of this object's opens goes further; earlier ones only lower the count.
    if (instance_open_count_ >= 2) {
        --instance_open_count_;
        writelog(LOG_INFO, "Cclhs_shmem::close: %d other instances to hmem 0x%x open return",
                 instance_open_count_, block_ != nullptr ? 1u : 0u);
        return QVR_NOERROR;
    }
    // Here the count is 0 or 1; a close without a matching open still releases grabber objects and
    // loaders.
    if (instance_open_count_ > 0)
        instance_open_count_ = 0;
    const bool was_mapped = block_ != nullptr;
    // Only the master closes the block's grabbers; a slave only detaches.
    if (was_mapped)
        unmap(master_ != 0);
    waits_.pause_ms(kSettleMs);
    // Grabber objects left (a slave's attachments) go before their runtimes.
    release_vendor_objects();
    if (was_mapped)
        writelog(LOG_INFO, "Cclhs_shmem::close: FileMapping %s closed", kDcBlockName);
    return QVR_NOERROR;
}

// -1 marks no mapping, which no count read from the block can be.
int Cclhs_shmem::get_open_count() {
    return block_ != nullptr ? static_cast<int>(open_count_ref().load()) : -1;
}

// Lowers the shared count but never below 1 and returns the count after the step: 3 gives 2, 1
// stays and returns 1, 0 stays and returns 0.
int Cclhs_shmem::decrement_open_count() {
    if (block_ == nullptr)
        return -1;
    std::atomic_ref<std::uint32_t> count = open_count_ref();
    std::uint32_t seen = count.load();
    while (seen > 1 && !count.compare_exchange_weak(seen, seen - 1)) {
    }
    return static_cast<int>(seen > 1 ? seen - 1 : seen);
}

// ---- grabbers and ports ----------------------------------------------------------

ErrorWord Cclhs_shmem::grabbercount(int* count) {
    // Every record with a non-zero grabber_type counts, not only those before the first free one;
    // busy while grabber discovery is flagged.
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (flag_set(DC_FLAG_GRABBER_DISCOVERY))
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (count == nullptr)
        return kDcWrongValue;
    int n = 0;
    for (const grabber_struct& g : block_->grabber)
        n += g.grabber_type != 0 ? 1 : 0;
    *count = n;
    return QVR_NOERROR;
}

ErrorWord Cclhs_shmem::get_grabber_ports(int grabber, int* nports) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    // port_num is handed back as stored, without a check against MAX_GRABBER_PORTS.
    if (!valid_grabber(grabber) || nports == nullptr || block_->grabber[grabber].grabber_type == 0)
        return kDcWrongValue;
    *nports = block_->grabber[grabber].port_num;
    return QVR_NOERROR;
}

ErrorWord Cclhs_shmem::get_grabber_name(int grabber, char* buffer, int length) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (!valid_grabber(grabber) || buffer == nullptr || length <= 0 ||
        block_->grabber[grabber].grabber_type == 0)
        return kDcWrongValue;
    const grabber_struct& g = block_->grabber[grabber];
    // The whole buffer is zeroed first, so a 5-character name in 16 bytes leaves 11 zeros, and a
    // length of 1 gives an empty string.
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    // One place is kept for the terminating zero.
    const std::size_t n =
        std::min(field_length(g.name, sizeof g.name), static_cast<std::size_t>(length) - 1);
    std::memcpy(buffer, g.name, n);
    return QVR_NOERROR;
}

ErrorWord Cclhs_shmem::get_port_flags(int grabber, int port, int* flags) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (!valid_grabber(grabber) || !valid_port(port) || flags == nullptr ||
        block_->grabber[grabber].grabber_type == 0)
        return kDcWrongValue;
    const grabber_port_struct& p = block_->grabber[grabber].port[port];
    // Ports not marked present are refused; for a present port the flags are returned whole.
    if ((p.flags & DC_GRABBER_PORT_FLAG_PRESENT) == 0)
        return kDcWrongValue;
    *flags = static_cast<int>(p.flags);
    return QVR_NOERROR;
}

ErrorWord Cclhs_shmem::portcount(int* count) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (flag_set(DC_FLAG_GRABBER_DISCOVERY))
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (count == nullptr)
        return kDcWrongValue;
    int n = 0;
    // Present ports are summed over every used record across all MAX_GRABBER_PORTS entries, not
    // only the first port_num.
    for (const grabber_struct& g : block_->grabber) {
        if (g.grabber_type == 0)
            continue;
        for (const grabber_port_struct& p : g.port)
            n += (p.flags & DC_GRABBER_PORT_FLAG_PRESENT) != 0 ? 1 : 0;
    }
    *count = n;
    return QVR_NOERROR;
}

// Reads the per-process port table filled by set_grabber; it needs no mapping and does not consult
// the block.
CCLHS_grabber_port* Cclhs_shmem::get_grabber_port(int grabber, int port) const {
    if (!valid_grabber(grabber) || !valid_port(port))
        return nullptr;
    return port_[grabber][port];
}

CCLHS_grabber* Cclhs_shmem::get_grabber(int grabber) const {
    return valid_grabber(grabber) ? grabber_[grabber].get() : nullptr;
}

// The object at that index is deleted first and the port table is refilled from the new object's
// port(p), so each port pointer belongs to the grabber beside it; a null object leaves the index
// empty and still returns true.
bool Cclhs_shmem::set_grabber(int grabber, std::unique_ptr<CCLHS_grabber> object) {
    if (!valid_grabber(grabber))
        return false;
    delete_grabber(grabber);
    grabber_[grabber] = std::move(object);
    if (CCLHS_grabber* g = grabber_[grabber].get()) {
        for (int p = 0; p < MAX_GRABBER_PORTS; ++p)
            port_[grabber][p] = g->port(p);
    }
    return true;
}

// Only the pointer the grabber itself gives for that port is stored; any other pointer, or no
// grabber at all, stores null.
void Cclhs_shmem::set_grabber_port(int grabber, int port, CCLHS_grabber_port* object) {
    if (!valid_grabber(grabber) || !valid_port(port))
        return;
    CCLHS_grabber* g = grabber_[grabber].get();
    port_[grabber][port] = (g != nullptr && object == g->port(port)) ? object : nullptr;
}

// Port pointers are cleared before the grabber is destroyed, so none is left pointing into it.
void Cclhs_shmem::delete_grabber(int grabber) {
    if (!valid_grabber(grabber))
        return;
    port_[grabber].fill(nullptr);
    grabber_[grabber].reset();
    grabber_vendor_[grabber] = GrabberVendor::None;
}

ErrorWord Cclhs_shmem::enable_port(int grabber, int port, int on) {
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "Cclhs_shmem::enable_port: No active file mapping");
        return kDcNotInitialized;
    }
    if (!valid_grabber(grabber) || block_->grabber[grabber].grabber_type == 0)
        return kDcNotInitialized;
    if (!valid_port(port))
        return kDcWrongValue;
    grabber_struct& g = block_->grabber[grabber];
    grabber_port_struct& p = g.port[port];
    // Disabling always succeeds, whatever the other ports do.
    if (on == 0) {
        p.flags &= ~DC_GRABBER_PORT_FLAG_ENABLE;
        return QVR_NOERROR;
    }
    constexpr std::uint32_t kSingleConnected =
        DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_SINGLE;
    constexpr std::uint32_t kInUse = DC_GRABBER_PORT_FLAG_ENABLE | DC_GRABBER_PORT_FLAG_CONNECTED |
                                     DC_GRABBER_PORT_FLAG_ASSIGNED;
    // A port that is both CONNECTED and SINGLE cannot be enabled while another of the first
    // port_num ports has ENABLE, CONNECTED and ASSIGNED all set: with port 1 in use, enabling port
    // 0 gives kDcWrongValue.
    if ((p.flags & kSingleConnected) == kSingleConnected) {
        const int ports = std::min(g.port_num, MAX_GRABBER_PORTS);
        for (int other = 0; other < ports; ++other)
            if (other != port && (g.port[other].flags & kInUse) == kInUse)
                return kDcWrongValue;
    }
    p.flags |= DC_GRABBER_PORT_FLAG_ENABLE;
    return QVR_NOERROR;
}

// ---- cameras -------------------------------------------------------------------

grabber_port_struct* Cclhs_shmem::assigned_port(const camera_struct& camera, int entry) const {
    // A pair out of range, including the -1/-1 of a cleared record, yields null.
    const grabber_port_pair& pair = camera.grabber_port_assign[entry];
    if (!valid_grabber(pair.grabber) || !valid_port(pair.port))
        return nullptr;
    return &block_->grabber[pair.grabber].port[pair.port];
}

bool Cclhs_shmem::tables_readable() const {
    // Tables are readable while a master holds the block or once ports are assigned; either bit is
    // enough.
    return flag_set(DC_FLAG_MASTER | DC_FLAG_PORTS_ASSIGNED);
}

void Cclhs_shmem::recompute_acquire_ports(camera_struct& camera) const {
    // Needs a master port with a non-zero LLDeviceID, else acquire_ports keeps its stored value.
    // The count is the low three bits plus one: a config_list entry of 0x25 gives 5 + 1 = 6, and
    // an entry of 0 gives 1, unlike config_ports.
    const grabber_port_struct* master = assigned_port(camera, 0);
    if (master == nullptr || master->LLDeviceID == 0)
        return;
    // The configuration index comes from the camera: one outside the list
    // leaves the count as it was.
    if (master->actual_config < 0 || master->actual_config >= MAX_CAMERA_CONFIGS)
        return;
    camera.acquire_ports =
        static_cast<std::int32_t>(master->config_list[master->actual_config] & 7) + 1;
}

// A camera counts when it has connected ports and the port of its first pair carries
// DC_GRABBER_PORT_FLAG_MASTER.
ErrorWord Cclhs_shmem::mastercount(int* count) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (tables_busy())
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (count == nullptr)
        return kDcWrongValue;
    int n = 0;
    for (const camera_struct& c : block_->camera) {
        const grabber_port_struct* p = c.connected_ports > 0 ? assigned_port(c, 0) : nullptr;
        n += (p != nullptr && (p->flags & DC_GRABBER_PORT_FLAG_MASTER) != 0) ? 1 : 0;
    }
    *count = n;
    return QVR_NOERROR;
}

ErrorWord Cclhs_shmem::cameracount(int* count) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (tables_busy())
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (count == nullptr)
        return kDcWrongValue;
    int n = 0;
    // Only cameras with connected ports and a chosen configuration count.
    for (const camera_struct& c : block_->camera)
        n += (c.connected_ports > 0 && c.selected_config != kNoConfig) ? 1 : 0;
    *count = n;
    return QVR_NOERROR;
}

// Only a slave waits; the master, or a block with no changing flag, returns at once. The flags are
// polled every 20 ms, and QVR_ERROR_DRIVER_DEVICEBUSY follows once waits_.since(start) reaches the
// limit from waits_.limit_ms.
ErrorWord Cclhs_shmem::wait_for_tables(std::uint32_t limit_ms) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (master_ != 0 || !flag_set(DC_FLAGS_TABLES_CHANGING))
        return QVR_NOERROR;
    writelog(LOG_INFO, "Cclhs_shmem::wait_for_tables: master process %d builds the camera tables",
             block_->header.master_process_id);
    const std::uint32_t limit = waits_.limit_ms(limit_ms);
    const std::uint32_t start = waits_.tick_ms();
    while (flag_set(DC_FLAGS_TABLES_CHANGING)) {
        if (waits_.since(start) >= limit) {
            writelog(LOG_ERROR, "Cclhs_shmem::wait_for_tables: still building after %u ms", limit);
            return QVR_ERROR_DRIVER_DEVICEBUSY;
        }
        waits_.pause_ms(20);
    }
    return QVR_NOERROR;
}

std::uint32_t Cclhs_shmem::set_driver_flags(std::uint32_t bits) {
    // Returns the driver bits as they stand right after the set: the old bits ORed with the new.
    return general_bits_.fetch_or(bits) | bits;
}

// Without a block there are no flags to change: both answer 0.
std::uint32_t Cclhs_shmem::set_block_flags(std::uint32_t bits) {
    if (block_ == nullptr)
        return 0;
    return flags_ref().fetch_or(bits) | bits;
}

std::uint32_t Cclhs_shmem::clear_block_flags(std::uint32_t bits) {
    if (block_ == nullptr)
        return 0;
    // Returns the flags left after the clear.
    return flags_ref().fetch_and(~bits) & ~bits;
}

ErrorWord Cclhs_shmem::get_camera_info(int camera, int what, char* buffer, int length) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (flag_set(DC_FLAG_CAMERA_DISCOVERY))
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (!valid_camera(camera))
        return kDcNotInitialized;
    const camera_struct& c = block_->camera[camera];
    grabber_port_struct* ports[MAX_CAMERA_PORTS] = {};
    int found = 0;
    for (int k = 0; k < MAX_CAMERA_PORTS && found <= c.connected_ports; ++k) {
        ports[k] = assigned_port(c, k);
        found += ports[k] != nullptr ? 1 : 0;
    }
    const grabber_port_struct* master = ports[0];
    if (master == nullptr || (master->flags & DC_GRABBER_PORT_FLAG_ASSIGNED) == 0)
        return kDcWrongValue;
    if (buffer == nullptr || length <= 0)
        return kDcWrongValue;
    const std::size_t room = static_cast<std::size_t>(length);

    // 0, 1 and 2 choose the master port's vendor, model and serial; when the text and its zero do
    // not fit, kDcWrongValue comes back and the buffer is untouched.
    if (what >= 0 && what <= 2) {
        const char* field = what == 0 ? master->vendor : what == 1 ? master->model : master->serial;
        const std::size_t n = field_length(field, sizeof master->vendor);
        if (n + 1 > room)
            return kDcWrongValue;
        std::memcpy(buffer, field, n);
        buffer[n] = '\0';
        return QVR_NOERROR;
    }
    // Any other value outside 0 to 5 succeeds without writing to the buffer.
    if (what < 3 || what > 5)
        return QVR_NOERROR;

    // One ten-character piece per available port of the master, joined by single spaces, with xxxx
    // for a port not assigned. Two ports with ids 12 and 7 and what 3 give 10 + 1 + 10 = 21
    // characters, so the first check passes at length 20, but the final one needs 22.
    const int pieces = std::max(master->avail_ports, 0);
    if (static_cast<long long>(length) < 10LL * pieces)
        return kDcWrongValue;
    std::string text;
    for (int k = 0; k < pieces; ++k) {
        const grabber_port_struct* p = k < MAX_CAMERA_PORTS ? ports[k] : nullptr;
        char piece[32];
        if (p == nullptr || (p->flags & DC_GRABBER_PORT_FLAG_ASSIGNED) == 0)
            std::snprintf(piece, sizeof piece, "   xxxx   ");
        else if (what == 3)
            std::snprintf(piece, sizeof piece, "   %04d   ", p->port_id);
        else if (what == 4)
            std::snprintf(piece, sizeof piece, "0x%08x", p->LLDeviceID);
        else
            std::snprintf(piece, sizeof piece, "  %02d.%02d   ", p->grabber_index, p->port_index);
        text += piece;
        if (k + 1 < pieces)
            text += ' ';
    }
    if (text.size() + 1 > room)
        return kDcWrongValue;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return QVR_NOERROR;
}

// Only the master may reset. The ASSIGNED and USED bits are cleared on the ports the records point
// at before the records are cleared, because clearing first would lose the pairs that find those
// ports.
ErrorWord Cclhs_shmem::reset_clhs_camera() {
    if (block_ == nullptr) {
        writelog(LOG_ERROR, "Cclhs_shmem::reset_clhs_camera: No active file mapping");
        return kDcNotInitialized;
    }
    if (master_ == 0) {
        writelog(LOG_ERROR, "Cclhs_shmem::reset_clhs_camera: only allowed for Master file mapping");
        return kDcNotAllowed;
    }
    for (camera_struct& c : block_->camera) {
        const int entries = std::min(c.connected_ports, MAX_CAMERA_PORTS);
        for (int k = 0; k < entries; ++k)
            if (grabber_port_struct* p = assigned_port(c, k))
                p->flags &= ~(DC_GRABBER_PORT_FLAG_ASSIGNED | DC_GRABBER_PORT_FLAG_USED);
    }
    for (camera_struct& c : block_->camera)
        clear_camera(c);
    camera_serial_.fill(-1);
    return QVR_NOERROR;
}

// Returns the master port's actual_config, or one of the error codes in the same unsigned value.
std::uint32_t Cclhs_shmem::get_actual_config(int camera) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (flag_set(DC_FLAG_CAMERA_DISCOVERY))
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (!valid_camera(camera))
        return kDcNotInitialized;
    const grabber_port_struct* master = assigned_port(block_->camera[camera], 0);
    return master != nullptr ? static_cast<std::uint32_t>(master->actual_config) : kDcWrongValue;
}

std::uint32_t Cclhs_shmem::get_selected_config(int camera) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (flag_set(DC_FLAG_CAMERA_DISCOVERY))
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (!valid_camera(camera))
        return kDcNotInitialized;
    const camera_struct& c = block_->camera[camera];
    return assigned_port(c, 0) != nullptr ? static_cast<std::uint32_t>(c.selected_config)
                                          : kDcWrongValue;
}

// Any int is stored; cameracount then counts the camera unless the value equals kNoConfig.
ErrorWord Cclhs_shmem::set_selected_config(int camera, int config) {
    if (block_ == nullptr)
        return kDcNotInitialized;
    if (flag_set(DC_FLAG_CAMERA_DISCOVERY))
        return QVR_ERROR_DRIVER_DEVICEBUSY;
    if (!valid_camera(camera))
        return kDcNotInitialized;
    camera_struct& c = block_->camera[camera];
    if (assigned_port(c, 0) == nullptr)
        return kDcWrongValue;
    c.selected_config = config;
    return QVR_NOERROR;
}

// Returns a pointer into the shared block that is usable only until unmap; acquire_ports is
// refreshed from the master port on each call.
camera_struct* Cclhs_shmem::get_camera(int camera) {
    if (block_ == nullptr || !valid_camera(camera) || !tables_readable())
        return nullptr;
    camera_struct& c = block_->camera[camera];
    if (c.connected_ports <= 0)
        return nullptr;
    recompute_acquire_ports(c);
    return &c;
}

// Scans in record order and returns the first connected camera with a matching qvr_number;
// acquire_ports is refreshed on every connected camera passed, not only on the match.
camera_struct* Cclhs_shmem::get_camera_from_qvrnumber(int number) {
    if (block_ == nullptr || !tables_readable())
        return nullptr;
    for (int i = 0; i < MAX_CAMERA_NUM; ++i) {
        camera_struct& c = block_->camera[i];
        const grabber_port_struct* master = c.connected_ports > 0 ? assigned_port(c, 0) : nullptr;
        if (master == nullptr || (master->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
            continue;
        recompute_acquire_ports(c);
        if (c.qvr_number == number) {
            writelog(LOG_INFO,
                     "Cclhs_shmem::get_camera_from_qvrnumber: camera with qvrnumber %d found at %d",
                     number, i);
            return &c;
        }
    }
    return nullptr;
}

// n picks one of the camera's pairs; only a port with CONNECTED set is returned.
grabber_port_struct* Cclhs_shmem::get_camera_port(int camera, int n) {
    if (block_ == nullptr || !valid_camera(camera) || !valid_port(n) || !tables_readable())
        return nullptr;
    const camera_struct& c = block_->camera[camera];
    if (c.connected_ports <= 0)
        return nullptr;
    grabber_port_struct* p = assigned_port(c, n);
    if (p == nullptr || (p->flags & DC_GRABBER_PORT_FLAG_CONNECTED) == 0)
        return nullptr;
    return p;
}

// Only the master reads the link state, through its own port object: -1 for no mapping, a slave or
// no port object, otherwise 1 if connected and 0 if not.
int Cclhs_shmem::read_port_link(int grabber, int port) {
    if (block_ == nullptr || master_ == 0)
        return -1;
    CCLHS_grabber_port* p = get_grabber_port(grabber, port);
    if (p == nullptr)
        return -1;
    return p->LinkState_Connected() != 0 ? 1 : 0;
}

} // namespace qvr::clhs
