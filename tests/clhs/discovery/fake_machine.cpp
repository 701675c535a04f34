/*
 * Simulates the hardware and vendor libraries that discovery talks to. FakeMachine holds the
 * boards, the cameras, the cables between them and a manual clock; a link counts as up once the
 * clock reaches the camera port's link_up_at. FakeBackends answers each back-end call from that
 * machine and records most calls as text lines that tests search. Its open_grabber ties a
 * FakeGrabber to a board and creates one FakePort per board port. Each port read builds a camera
 * register image from the FakeCamera fields and fails while the link is down; writes to three
 * registers change camera state, and a hot-plug write restarts the link timers.
 */
#include "tests/clhs/discovery/fake_machine.h"

#include "clhs/discovery/Cclhs_shmem.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvr::test {

using namespace qvr::clhs;

// The low bits hold ports-1, and each used port u sets bit 32+4u. Example: config_entry(2) = 1 |
// 1<<32 | 1<<36 = 0x0000001100000001, as the dump test prints.
std::uint64_t config_entry(int ports) {
    std::uint64_t e = static_cast<std::uint64_t>(ports - 1);
    for (int u = 0; u < ports; ++u)
        e |= std::uint64_t{1} << (32 + 4 * u);
    return e;
}

namespace {

class FakeGrabber;

// Stores big-endian, highest byte at the lowest address: 0x00010000 at address 0 gives 00 01 00
// 00.
void put32(std::map<std::uint64_t, std::uint8_t>& m, std::uint64_t a, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        m[a + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put64(std::map<std::uint64_t, std::uint8_t>& m, std::uint64_t a, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        m[a + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Always fills 64 bytes, padding with zeros; a text of 64 or more characters is cut and gets no
// terminator.
void put_text(std::map<std::uint64_t, std::uint8_t>& m, std::uint64_t a, const std::string& t) {
    for (std::size_t i = 0; i < 64; ++i)
        m[a + i] = i < t.size() ? static_cast<std::uint8_t>(t[i]) : 0;
}

class FakePort final : public CCLHS_grabber_port {
public:
    // open refers to the owning grabber's flag, so board_open follows the grabber's Close without
    // the port being told.
    FakePort(int grabber, int port, FakeMachine& machine, FakeBoard& board, const bool& open)
        : CCLHS_grabber_port(grabber, port, "Cfake_port", LinkWaitRules{}, machine.waits),
          machine_(machine), board_(board), open_(open) {}
    // Joins the connection thread before the port's members go away.
    ~FakePort() override { join_connection_thread(0xFFFFFFFFu); }

    ErrorWord start_acquisition() override { return QVR_NOERROR; }
    ErrorWord stop_acquisition() override { return QVR_NOERROR; }
    ErrorWord set_trigger(int, std::uint32_t) override { return QVR_NOERROR; }
    FakeBoard& board() const { return board_; }

protected:
    bool board_open() const override { return open_; }

    // Connected when the link is up; Connecting when a plugged camera is cabled but its timer has
    // not run out or the laser is off; otherwise Disconnected.
    ErrorWord query_link_state(LinkReading* reading) override {
        if (machine_.link_up(board_, port_index)) {
            *reading = {LinkClass::Connected, "CONNECTED"};
        } else if (board_.camera[port_index] != nullptr && board_.camera[port_index]->plugged) {
            *reading = {LinkClass::Connecting, "CONNECTING"};
        } else {
            *reading = {LinkClass::Disconnected, "DISCONNECTED"};
        }
        return QVR_NOERROR;
    }

    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override {
        FakeCamera* cam = board_.camera[port_index];
        // link_up needs a non-null camera, so cam is dereferenced only after this check.
        if (!machine_.link_up(board_, port_index))
            return QVR_ERROR_DRIVER_IOFAILURE;
        // Fails when a listed address falls inside the read range. failing_reads_left counts down
        // while positive, a negative value fails every time, and 0 stops the failures.
        for (std::uint64_t a : cam->failing_reads) {
            if (a >= address && a < address + *length && cam->failing_reads_left != 0) {
                if (cam->failing_reads_left > 0)
                    --cam->failing_reads_left;
                return QVR_ERROR_DRIVER_IOFAILURE;
            }
        }
        // cp is the camera-side port this board port is cabled to; it picks the port id, and the
        // id falls back to cp itself when port_ids has no entry for it.
        const int cp = board_.camera_port[port_index];
        // The image is rebuilt on every read, so it always reflects the current camera fields.
        std::map<std::uint64_t, std::uint8_t> m;
        put32(m, 0x0000, 0x00010000);
        put_text(m, 0x0004, cam->vendor);
        put_text(m, 0x0044, cam->model);
        put_text(m, 0x00C4, "1.0");
        put_text(m, 0x0144, cam->serial);
        put32(m, 0x01CC, 512);
        put32(m, 0x10000, cam->lldevice_id);
        put32(m, 0x10004,
              static_cast<std::uint32_t>(
                  cp < static_cast<int>(cam->port_ids.size()) ? cam->port_ids[cp] : cp));
        put32(m, 0x10008, static_cast<std::uint32_t>(cam->avail_ports));
        put32(m, 0x10010, static_cast<std::uint32_t>(cam->actual));
        put32(m, 0x10014, static_cast<std::uint32_t>(cam->next));
        int n = 0;
        for (std::uint64_t e : cam->configs)
            n += e != 0 ? 1 : 0;
        // Uses the camera's num_configs when it is set (>= 0), otherwise the number of nonzero
        // config entries.
        put32(m, 0x10018, static_cast<std::uint32_t>(cam->num_configs >= 0 ? cam->num_configs : n));
        // 32 config entries of 8 bytes each, starting at 0x1001C.
        for (int k = 0; k < 32; ++k)
            put64(m, 0x1001C + 8u * static_cast<unsigned>(k), cam->configs[k]);
        put32(m, 0x10178, cam->width);
        put32(m, 0x1017C, cam->height);
        put32(m, 0x101A4, cam->bits_per_pixel);
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::uint32_t i = 0; i < *length; ++i) {
            auto it = m.find(address + i);
            // Addresses without an entry read as zero.
            out[i] = it != m.end() ? it->second : 0;
        }
        return QVR_NOERROR;
    }

    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override {
        FakeCamera* cam = board_.camera[port_index];
        // Only 4-byte writes are accepted, and only while the link is up; the value is decoded
        // big-endian like put32.
        if (!machine_.link_up(board_, port_index) || length != 4)
            return QVR_ERROR_DRIVER_IOFAILURE;
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
        switch (address) {
        case SBRM_NEXT_DEVICE_CONFIG:
            // The new config must index a nonzero entry. With ignore_next the write succeeds but
            // next is left as it was.
            if (v >= 32 || cam->configs[v] == 0)
                return QVR_ERROR_DRIVER_IOFAILURE;
            if (!cam->ignore_next)
                cam->next = static_cast<int>(v);
            return QVR_NOERROR;
        case SBRM_ACTIVATE_HOTPLUG:
            // Hot plug makes next the actual config and restarts every camera-port link timer;
            // ports after the first wait slave_link_extra_ms longer, so the first link comes up
            // before the others.
            cam->actual = cam->next;
            ++cam->hotplugs;
            for (std::size_t k = 0; k < cam->link_up_at.size(); ++k)
                cam->link_up_at[k] = machine_.waits.tick_ms() + cam->link_up_ms +
                                     (k > 0 ? cam->slave_link_extra_ms : 0);
            return QVR_NOERROR;
        case SBRM_LLDEVICE_ID:
            cam->lldevice_id = v;
            return QVR_NOERROR;
        default:
            return QVR_ERROR_DRIVER_IOFAILURE;
        }
    }

    ErrorWord program_size(int, int) override { return QVR_ERROR_DRIVER_NOTINIT; }
    ErrorWord allocate_buffers() override { return QVR_ERROR_DRIVER_NOTINIT; }
    PollResult poll_image(AcquiredImage*) override {
        return {PollOutcome::Failed, QVR_ERROR_DRIVER_NOTINIT};
    }
    void release_image(const AcquiredImage&) override {}

private:
    FakeMachine& machine_;
    FakeBoard& board_;
    const bool& open_;
};

// Holds its vendor and the process tag that created it; board stays null until open_grabber
// succeeds.
class FakeGrabber final : public CCLHS_grabber {
public:
    FakeGrabber(int index, GrabberVendor vendor, int process)
        : CCLHS_grabber(index, "Cfake_grabber"), vendor(vendor), process(process) {}
    ~FakeGrabber() override {
        // Closed before the ports are deleted; the ports read the open flag through a reference.
        Close();
        delete_ports();
    }

    ErrorWord Close() override {
        // Closing a grabber that is not open changes nothing.
        if (!open)
            return QVR_NOERROR;
        // A use-count error is returned before any state changes.
        if (const ErrorWord e = check_use_count("Cfake_grabber::Close: use_count %d return error");
            e != QVR_NOERROR)
            return e;
        open = false;
        // Per-process open counts on the board; the entry is erased at zero so refuse_second_open
        // sees the board as free of this process.
        if (--board->opens[process] == 0)
            board->opens.erase(process);
        return QVR_NOERROR;
    }
    // Before a board is attached the grabber asks for 1 port.
    int required_ports() override { return board != nullptr ? board->required_ports : 1; }

    void make_ports(FakeMachine& machine) {
        // Ports are made once, on the first successful open; later opens reuse them.
        if (port(0) != nullptr)
            return;
        for (int p = 0; p < board->ports; ++p)
            add_port(std::make_unique<FakePort>(grabber_index, p, machine, *board, open));
    }

    GrabberVendor vendor;
    int process;
    FakeBoard* board = nullptr;
    bool open = false;
};

FakeGrabber& fake(CCLHS_grabber& g) {
    // Each grabber handed to the back-ends comes from create_grabber, which makes a FakeGrabber.
    return static_cast<FakeGrabber&>(g);
}

const char* vendor_name(GrabberVendor v) {
    switch (v) {
    case GrabberVendor::Siso:
        return "siso";
    case GrabberVendor::Kaya:
        return "kaya";
    case GrabberVendor::Dalsa:
        return "dalsa";
    default:
        return "none";
    }
}

} // namespace

// ---- machine ---------------------------------------------------------------------------

FakeBoard& FakeMachine::add_board(GrabberVendor vendor, int number, int ports) {
    // A port count of 0 or less picks the vendor's default: 2 for SISO, 4 otherwise. The serial is
    // a vendor base plus the board's position, e.g. a KAYA added second gets 52001 + 1 = 52002.
    // Vendors without a case take the default branch.
    auto b = std::make_unique<FakeBoard>();
    b->vendor = vendor;
    b->number = number;
    switch (vendor) {
    case GrabberVendor::Siso:
        b->device = 0x752;
        b->ports = ports > 0 ? ports : 2;
        b->serial = 51001 + static_cast<int>(boards.size());
        break;
    case GrabberVendor::Kaya:
        b->device = 0x1000;
        b->ports = ports > 0 ? ports : 4;
        b->name = "KAYA Komodo II CLHS";
        b->serial = 52001 + static_cast<int>(boards.size());
        break;
    default:
        b->device = 0xF811;
        b->ports = ports > 0 ? ports : 4;
        b->name = "Xtium2-CLHS_FX8_1";
        b->serial = 53001 + static_cast<int>(boards.size());
        break;
    }
    boards.push_back(std::move(b));
    return *boards.back();
}

FakeCamera& FakeMachine::add_camera(const std::string& serial, int camera_ports,
                                    std::vector<std::uint64_t> configs, int actual) {
    auto c = std::make_unique<FakeCamera>();
    c->serial = serial;
    c->avail_ports = camera_ports;
    // Entries past 32 are dropped; actual and next start out equal.
    for (std::size_t k = 0; k < configs.size() && k < 32; ++k)
        c->configs[k] = configs[k];
    c->actual = actual;
    c->next = actual;
    cameras.push_back(std::move(c));
    return *cameras.back();
}

void FakeMachine::cable(FakeCamera& camera, int camera_port, FakeBoard& board, int board_port) {
    board.camera[board_port] = &camera;
    board.camera_port[board_port] = camera_port;
    // The link on this camera port comes up only once the clock has advanced link_up_ms past now.
    camera.link_up_at[camera_port] = waits.tick_ms() + camera.link_up_ms;
}

void FakeMachine::unplug_cable(FakeBoard& board, int board_port) {
    board.camera[board_port] = nullptr;
    // A board port with no camera and port -1 makes link_up false.
    board.camera_port[board_port] = -1;
}

std::vector<platform::PciDevice> FakeMachine::pci() const {
    // Extra devices come first, then one entry per board in add order.
    std::vector<platform::PciDevice> out = extra_pci;
    for (const auto& b : boards) {
        platform::PciDevice d;
        d.vendor = b->vendor == GrabberVendor::Siso   ? 0x1AE8
                   : b->vendor == GrabberVendor::Kaya ? 0x1D2A
                                                      : 0x11EC;
        d.device = b->device;
        d.problem = b->pci_problem;
        out.push_back(d);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        char address[32];
        // Addresses follow list position from 1 in hex, e.g. the third entry gets 0000:03:00.0.
        std::snprintf(address, sizeof address, "0000:%02zx:00.0", i + 1);
        out[i].address = address;
    }
    return out;
}

bool FakeMachine::link_up(const FakeBoard& board, int port) const {
    const FakeCamera* cam = board.camera[port];
    const int cp = board.camera_port[port];
    return cam != nullptr && cam->plugged && cp >= 0 && cp < 4 && !board.laser_off[port] &&
           static_cast<std::int32_t>(waits.tick_ms() - cam->link_up_at[cp]) >= 0;
}

// Returns the first board with this vendor and number, or null when there is none.
FakeBoard* FakeMachine::board_of(GrabberVendor vendor, int number) {
    for (auto& b : boards)
        if (b->vendor == vendor && b->number == number)
            return b.get();
    return nullptr;
}

// ---- back-ends ---------------------------------------------------------------------------

void FakeBackends::call(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    // Lines longer than 255 characters are cut.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    calls.emplace_back(line);
}

bool FakeBackends::called(const std::string& line) const {
    for (const std::string& c : calls)
        if (c == line)
            return true;
    return false;
}

// Counts the recorded lines that start with prefix.
int FakeBackends::count_calls(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls)
        n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Boards of one vendor in add order; the KAYA device indexes and DALSA server numbers minus 1
// index into this list.
std::vector<FakeBoard*> FakeBackends::of_vendor(GrabberVendor vendor) const {
    std::vector<FakeBoard*> out;
    for (const auto& b : machine_.boards)
        if (b->vendor == vendor)
            out.push_back(b.get());
    return out;
}

std::vector<platform::PciDevice> FakeBackends::pci_devices() {
    return machine_.pci();
}

platform::ServiceState FakeBackends::service_state(const std::string& name) {
    call("service %s", name.c_str());
    return machine_.siso_service;
}

platform::SettingsStore FakeBackends::settings_store() {
    return platform::SettingsStore(machine_.settings_file);
}

void FakeBackends::create_loaders(Cclhs_log*) {
    call("create_loaders");
}

void FakeBackends::free_loaders() {
    call("free_loaders");
}

ErrorWord FakeBackends::siso_load(bool with_genicam) {
    call("siso_load %d", with_genicam ? 1 : 0);
    // A frame-grabber load error wins; the GenICam result counts only when it is asked for.
    if (siso_fg != QVR_NOERROR)
        return siso_fg;
    return with_genicam ? siso_sgc : QVR_NOERROR;
}

void FakeBackends::siso_log_versions() {
    call("siso_log_versions");
}

std::string FakeBackends::siso_find_applet(int board_number) {
    return "applet-of-" + std::to_string(board_number);
}

ErrorWord FakeBackends::kaya_load() {
    call("kaya_load");
    return kaya_runtime;
}

void FakeBackends::kaya_log_versions() {
    call("kaya_log_versions");
}

// Reports each KAYA board's device number as its product id and returns how many there are.
int FakeBackends::kaya_scan(std::vector<std::int64_t>* product_ids) {
    const std::vector<FakeBoard*> kaya = of_vendor(GrabberVendor::Kaya);
    product_ids->clear();
    for (const FakeBoard* b : kaya)
        product_ids->push_back(b->device);
    return static_cast<int>(kaya.size());
}

bool FakeBackends::kaya_check_clhs(int device, std::int64_t) {
    const std::vector<FakeBoard*> kaya = of_vendor(GrabberVendor::Kaya);
    // An index out of range answers false instead of failing.
    return device >= 0 && device < static_cast<int>(kaya.size()) && kaya[device]->kaya_clhs;
}

std::string FakeBackends::kaya_grabber_name(int device) {
    return of_vendor(GrabberVendor::Kaya).at(device)->name;
}

bool FakeBackends::dalsa_library_loads(const char* name) {
    call("dalsa_library %s", name);
    return sapera;
}

bool FakeBackends::sap_open() {
    call("sap_open");
    sap_open_ = true;
    return true;
}

int FakeBackends::sap_server_count() {
    // Server 0 is counted on top, and server n maps to the (n-1)th DALSA board; the .at lookups
    // throw for numbers outside that range.
    return 1 + static_cast<int>(of_vendor(GrabberVendor::Dalsa).size());
}

std::string FakeBackends::sap_server_name(int server) {
    return of_vendor(GrabberVendor::Dalsa).at(server - 1)->name;
}

std::string FakeBackends::sap_server_serial(int server) {
    return std::to_string(of_vendor(GrabberVendor::Dalsa).at(server - 1)->serial);
}

std::string FakeBackends::sap_device_info(int server, const char*) {
    const FakeBoard* b = of_vendor(GrabberVendor::Dalsa).at(server - 1);
    // Returns video_lanes when it is set, otherwise the port count as text.
    return b->video_lanes.empty() ? std::to_string(b->ports) : b->video_lanes;
}

int FakeBackends::sap_resource_count(const std::string& server_name, int type) {
    for (const FakeBoard* b : of_vendor(GrabberVendor::Dalsa))
        if (b->name == server_name)
            return type == 0 ? (b->acq_resources >= 0 ? b->acq_resources : 2 * b->ports) : b->ports;
    return 0;
}

void FakeBackends::sap_close() {
    call("sap_close");
    sap_open_ = false;
}

// Each grabber is a FakeGrabber tagged with this back-end's process.
std::unique_ptr<CCLHS_grabber> FakeBackends::create_grabber(GrabberVendor vendor, int grabber_index,
                                                            Cclhs_log* log) {
    call("create %s %d", vendor_name(vendor), grabber_index);
    auto g = std::make_unique<FakeGrabber>(grabber_index, vendor, process_);
    g->set_log(log);
    return g;
}

ErrorWord FakeBackends::open_grabber(CCLHS_grabber& grabber, int board_number, int open_flags,
                                     const std::string& applet) {
    FakeGrabber& g = fake(grabber);
    call("open %s %d board %d flags 0x%x applet %s", vendor_name(g.vendor), g.grabber_index,
         board_number, open_flags, applet.c_str());
    // A repeated open succeeds without counting again.
    if (g.open)
        return QVR_NOERROR;
    // Bit 0x100 asks for a slave open.
    const bool slave = (open_flags & 0x100) != 0;
    if (slave && g.vendor != GrabberVendor::Siso)
        return QVR_ERROR_DRIVER_NOTINIT; // KAYA and DALSA refuse a slave open themselves
    FakeBoard* board = machine_.board_of(g.vendor, board_number);
    if (board == nullptr)
        return QVR_ERROR_DRIVER_NOTINIT;
    if (board->open_result != QVR_NOERROR)
        return board->open_result;
    // With refuse_second_open, the board refuses any process while another one holds it open.
    if (board->refuse_second_open && !board->opens.empty() && board->opens.count(process_) == 0)
        return QVR_ERROR_DRIVER_NOTINIT;
    g.board = board;
    ++board->opens[process_];
    g.open = true;
    // Ports are made only after the board is linked, since they take it by reference.
    g.make_ports(machine_);
    return QVR_NOERROR;
}

std::int32_t FakeBackends::grabber_serial(CCLHS_grabber& grabber) {
    FakeGrabber& g = fake(grabber);
    // A grabber that is not open has serial 0.
    return g.board != nullptr ? g.board->serial : 0;
}

ErrorWord FakeBackends::start_connection(CCLHS_grabber& grabber) {
    call("start_connection %d", grabber.grabber_index);
    return QVR_NOERROR;
}

ErrorWord FakeBackends::wait_connection(CCLHS_grabber& grabber) {
    call("wait_connection %d", grabber.grabber_index);
    // Reads the port id of each port whose link is up, as a finished connection would.
    for (int p = 0; p < grabber.port_count(); ++p)
        if (grabber.LinkState_Connected(p) != 0)
            grabber.port(p)->read_port_id();
    return QVR_NOERROR;
}

ErrorWord FakeBackends::read_port_id(CCLHS_grabber& grabber, int port) {
    call("read_port_id %d.%d", grabber.grabber_index, port);
    CCLHS_grabber_port* p = grabber.port(port);
    return p != nullptr ? p->read_port_id() : QVR_ERROR_DRIVER_NOTINIT;
}

ErrorWord FakeBackends::siso_init_master(CCLHS_grabber& grabber, int init_flags) {
    call("init_master %d flags %d", grabber.grabber_index, init_flags);
    FakeGrabber& g = fake(grabber);
    // Init flag bit 0 restarts the link timers of every cabled port on the board.
    if ((init_flags & 1) != 0 && g.board != nullptr) {
        for (int p = 0; p < 4; ++p) {
            FakeCamera* cam = g.board->camera[p];
            if (cam != nullptr && g.board->camera_port[p] >= 0)
                cam->link_up_at[g.board->camera_port[p]] =
                    machine_.waits.tick_ms() + cam->link_up_ms;
        }
    }
    return QVR_NOERROR;
}

ErrorWord FakeBackends::siso_init_slave(CCLHS_grabber& grabber) {
    call("init_slave %d", grabber.grabber_index);
    return QVR_NOERROR;
}

ErrorWord FakeBackends::kaya_device_scan() {
    call("kaya_device_scan");
    return QVR_NOERROR;
}

ErrorWord FakeBackends::kaya_laser(CCLHS_grabber_port& port, bool on) {
    call("laser %s %d.%d", on ? "on" : "off", port.grabber_index, port.port_index);
    FakeBoard& board = static_cast<FakePort&>(port).board();
    const int p = port.port_index;
    // Laser off keeps the link down; turning it on restarts the camera port's timer.
    board.laser_off[p] = !on;
    FakeCamera* cam = board.camera[p];
    if (on && cam != nullptr && board.camera_port[p] >= 0)
        cam->link_up_at[board.camera_port[p]] = machine_.waits.tick_ms() + cam->link_up_ms;
    return QVR_NOERROR;
}

ErrorWord FakeBackends::kaya_set_camera_ports(CCLHS_grabber& grabber, bool merged, int camera,
                                              int count, const int* ports) {
    // All four port entries are logged, so ports must point to at least four ints.
    call("set_camera_%s_ports %d camera %d count %d ports %d,%d,%d,%d",
         merged ? "merged" : "single", grabber.grabber_index, camera, count, ports[0], ports[1],
         ports[2], ports[3]);
    return QVR_NOERROR;
}

ErrorWord FakeBackends::kaya_scan_camera(CCLHS_grabber& grabber, bool merged) {
    call("scan_camera_%s %d", merged ? "merged" : "linear", grabber.grabber_index);
    return QVR_NOERROR;
}

ErrorWord FakeBackends::dalsa_port_connect(CCLHS_grabber& grabber, int port, bool connect) {
    call("dalsa %s %d.%d", connect ? "connect" : "disconnect", grabber.grabber_index, port);
    return QVR_NOERROR;
}

ErrorWord FakeBackends::dalsa_scan_camera(CCLHS_grabber& grabber) {
    call("dalsa scan %d", grabber.grabber_index);
    return QVR_NOERROR;
}

} // namespace qvr::test
