/*
 * Holds the process-wide side of the simulated runtime: a per-thread last status, tagged server
 * handles, the Machine that describes the rig and opens its boards for this process, and the
 * Runtime singleton. Machine asks the rig to describe itself on first need and asks again on later
 * calls until that succeeds. Runtime counts manager opens, replaces its Machine on an open while
 * none is outstanding, and checks vendor-call faults. It also keeps the device-handle,
 * live-transfer and acquisition-parameter registries under one mutex. Objects made earlier keep
 * using the Machine they hold through their shared_ptr.
 */
#include "sim/runtimes/dalsa/sapera_sim.h"

#include <algorithm>

namespace qvr::sim::sapera {

using rig::Status;

namespace {

// Bits 12 to 31 carry the tag and the low 12 bits carry the server index, so indexes 0 to 4095
// round-trip.
constexpr std::uintptr_t kServerTag = 0x5A500000u;
constexpr std::uintptr_t kServerMask = 0xFFFFF000u;

// Per thread, so each thread reads back the status of its own last failing call.
thread_local SapStatus t_last_status = SAP_STATUS_OK;

} // namespace

void set_last_status(SapStatus status) {
    t_last_status = status;
}

SapStatus last_status() {
    return t_last_status;
}

SapServerHandle server_handle(int index) {
    // Example: index 3 gives the word 0x5A500003.
    return reinterpret_cast<SapServerHandle>(kServerTag + static_cast<std::uintptr_t>(index));
}

int server_index(SapServerHandle handle) {
    const auto word = reinterpret_cast<std::uintptr_t>(handle);
    // A word whose bits 12 to 31 do not hold the tag, such as a null handle, is rejected.
    if ((word & kServerMask) != kServerTag)
        return -1;
    return static_cast<int>(word & ~kServerMask);
}

SapStatus status_of(const machine::Result& r) {
    switch (r.status) {
    case Status::Ok:
        return SAP_STATUS_OK;
    case Status::CallFault:
        return fault_status(r);
    case Status::LinkDown:
        return SAP_STATUS_NO_LINK;
    case Status::AckTimeout:
        return SAP_STATUS_TIMEOUT;
    case Status::InvalidAddress:
    case Status::WriteProtected:
    case Status::InvalidValue:
    case Status::RegisterFault:
        return SAP_STATUS_DEVICE_ERROR;
    case Status::NoBoard:
        return SAP_STATUS_INVALID_PARAMETER;
    case Status::Refused:
        return SAP_STATUS_RESOURCE_IN_USE;
    case Status::Transport:
        return SAP_STATUS_NO_SERVICE;
    default:
        // Any status not listed also fails the call, as a device error.
        return SAP_STATUS_DEVICE_ERROR;
    }
}

SapStatus fault_status(const machine::Result& r) {
    // A fault with result code 0 still has to fail the call.
    return r.call_rc != 0 ? static_cast<SapStatus>(r.call_rc) : SAP_STATUS_DEVICE_ERROR;
}

// ---------------------------------------------------------------------------
// Machine

Machine::Machine() = default;

Machine::~Machine() {
    close_boards();
}

// The caller must hold lock_. On success the result is kept for good, so servers_ is built once.
void Machine::describe_locked() {
    if (described_)
        return;
    machine::MachineInfo info;
    if (!client_.describe(info).ok())
        return; // no rig (yet): only the host server; asked again next time
    described_ = true;
    time_scale_ = info.time_scale;
    // Slot 0 stands for the host, so a server index is also its position in servers_.
    servers_.assign(1, Server{});
    for (const PciConfig& pci : info.pci) {
        // Skips PCI entries with no board or with a board index outside the board list.
        if (!pci.board || *pci.board >= info.boards.size())
            continue;
        const BoardConfig& b = info.boards[*pci.board];
        if (b.vendor != Vendor::Dalsa || b.problem || pci.problem)
            continue;
        // Servers follow the PCI order. Example: PCI entries naming boards 2 and 0, both healthy
        // Dalsa boards, give server 1 = board 2 and server 2 = board 0.
        servers_.push_back({static_cast<std::uint32_t>(*pci.board), b});
    }
}

std::vector<Machine::Server> Machine::servers() {
    std::lock_guard lock(lock_);
    describe_locked();
    return servers_;
}

const Machine::Server* Machine::server(int index) {
    std::lock_guard lock(lock_);
    describe_locked();
    // The host (0), negative indexes and indexes past the end give nullptr.
    if (index < 1 || static_cast<std::size_t>(index) >= servers_.size())
        return nullptr;
    return &servers_[static_cast<std::size_t>(index)];
}

double Machine::time_scale() {
    std::lock_guard lock(lock_);
    describe_locked();
    return time_scale_;
}

// The first call for a board opens it in the rig as a slave. Later calls only check for a fault
// fired on `call`. `*status` is written in both cases.
bool Machine::open_board(std::uint32_t board, const char* call, SapStatus* status) {
    bool opened = false;
    {
        std::lock_guard lock(lock_);
        opened = opened_.count(board) != 0;
    }
    if (opened) {
        const machine::Result r = client_.check_call(board, call);
        *status = r.status == Status::CallFault ? fault_status(r) : SAP_STATUS_OK;
        return r.status != Status::CallFault;
    }
    // Sapera servers are shared by the processes of a machine; what one
    // process holds alone is the acquisition of a port (claimed at
    // SapAcquisition_Create).
    const machine::Result r = client_.open_board(board, machine::BoardRole::Slave, call);
    *status = status_of(r);
    if (!r.ok())
        return false;
    std::lock_guard lock(lock_);
    // Two threads can both find the board unopened and both open it. The one that loses the insert
    // closes its extra open, and both return true.
    if (!opened_.insert(board).second)
        client_.close_board(board); // another thread opened it meanwhile
    return true;
}

// The sets are emptied under the lock and the boards are closed after it is released. Connected
// ports are forgotten along with them.
void Machine::close_boards() {
    std::set<std::uint32_t> boards;
    {
        std::lock_guard lock(lock_);
        boards.swap(opened_);
        connected_.clear();
    }
    for (std::uint32_t b : boards)
        client_.close_board(b);
}

void Machine::set_connected(std::uint32_t board, std::uint32_t port, bool connected) {
    std::lock_guard lock(lock_);
    if (connected)
        connected_.insert({board, port});
    else
        connected_.erase({board, port});
}

bool Machine::connected(std::uint32_t board, std::uint32_t port) {
    std::lock_guard lock(lock_);
    return connected_.count({board, port}) != 0;
}

// ---------------------------------------------------------------------------
// Runtime

Runtime& Runtime::get() {
    static Runtime runtime;
    return runtime;
}

Runtime::~Runtime() {
    // A process that ends with transfers running: stop them before the
    // machine they use goes away.
    std::set<Transfer*> running;
    {
        std::lock_guard lock(lock_);
        running = transfers_;
    }
    for (Transfer* t : running)
        t->stop_and_join();
}

std::shared_ptr<Machine> Runtime::machine() {
    std::lock_guard lock(lock_);
    // Made on first use when no open has created one yet.
    if (!machine_)
        machine_ = std::make_shared<Machine>();
    return machine_;
}

SapBool Runtime::open() {
    std::shared_ptr<Machine> m;
    {
        std::lock_guard lock(lock_);
        // A new Machine replaces the old one only while no open is outstanding. A nested open
        // shares the current one.
        if (open_count_ == 0 || !machine_)
            machine_ = std::make_shared<Machine>(); // the rig named now
        m = machine_;
    }
    // A fault on Open fails without counting the open, so no Close is owed for it.
    if (fault(m, machine::kAnyBoard, "SapManager::Open"))
        return 0;
    std::lock_guard lock(lock_);
    ++open_count_;
    return 1;
}

SapBool Runtime::close() {
    std::shared_ptr<Machine> m = machine();
    if (fault(m, machine::kAnyBoard, "SapManager::Close"))
        return 0;
    std::lock_guard lock(lock_);
    // The count never drops below zero, and extra closes still return 1. The last close closes the
    // boards of the current Machine.
    if (open_count_ > 0 && --open_count_ == 0)
        machine_->close_boards();
    return 1;
}

std::optional<std::int64_t> Runtime::fired(const std::shared_ptr<Machine>& m, std::uint32_t board,
                                           const char* call) {
    const machine::Result r = m->client().check_call(board, call);
    // Only a CallFault counts as fired. Its result code may be 0.
    if (r.status != Status::CallFault)
        return std::nullopt;
    return r.call_rc;
}

bool Runtime::fault(const std::shared_ptr<Machine>& m, std::uint32_t board, const char* call) {
    const std::optional<std::int64_t> rc = fired(m, board, call);
    if (!rc)
        return false;
    // A zero code becomes a device error, the same rule fault_status applies.
    set_last_status(*rc != 0 ? static_cast<SapStatus>(*rc) : SAP_STATUS_DEVICE_ERROR);
    return true;
}

SapDeviceHandle Runtime::add_device(const std::shared_ptr<AcqDevice>& device) {
    std::lock_guard lock(lock_);
    // Handles step by 0x10 (0x10, 0x20, ...) from a counter that only grows, so a handle is never
    // null and never reused.
    const auto handle = reinterpret_cast<SapDeviceHandle>(next_device_ * 0x10);
    ++next_device_;
    devices_.emplace(handle, device);
    return handle;
}

void Runtime::remove_device(SapDeviceHandle handle) {
    std::lock_guard lock(lock_);
    devices_.erase(handle);
}

std::shared_ptr<AcqDevice> Runtime::device(SapDeviceHandle handle) {
    std::lock_guard lock(lock_);
    const auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second;
}

void Runtime::add_transfer(Transfer* t) {
    std::lock_guard lock(lock_);
    transfers_.insert(t);
}

void Runtime::remove_transfer(Transfer* t) {
    std::lock_guard lock(lock_);
    transfers_.erase(t);
}

} // namespace qvr::sim::sapera

namespace qvr::sim::sapera {

void Runtime::set_parameter(int server, std::uint32_t port, std::uint32_t parameter,
                            std::int32_t value) {
    std::lock_guard lock(lock_);
    // A later set on the same server, port and parameter overwrites the earlier value.
    parameters_[{server, port, parameter}] = value;
}

std::optional<std::int32_t> Runtime::parameter(int server, int port, std::uint32_t parameter) {
    // Ports are stored unsigned, so a negative port has no entry.
    if (port < 0)
        return std::nullopt;
    std::lock_guard lock(lock_);
    const auto it = parameters_.find({server, static_cast<std::uint32_t>(port), parameter});
    if (it == parameters_.end())
        return std::nullopt;
    return it->second;
}

} // namespace qvr::sim::sapera
