/*
 * Gives the camera-machine tests a simulated camera reached through grabber ports. SharedCamera
 * serialises every register access to the one camera model under a mutex and advances a simulated
 * clock. Each CameraPort counts its reads and writes, applies the failures and short reads planned
 * for a given count, and may replace window answers. It also logs every access. CameraGrabber
 * creates one CameraPort per grabber port, all sharing one SharedCamera.
 */
#include "tests/clhs/api/camera_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qvr::test {

using namespace qvr::clhs;

namespace {

constexpr std::uint64_t kWindow = sim::clhs_reg::Window;
constexpr std::uint32_t kWindowSize = sim::clhs_reg::WindowSize;

// Half-open range: kWindow + kWindowSize itself is outside the window.
bool in_window(std::uint64_t address) {
    return address >= kWindow && address < kWindow + kWindowSize;
}

sim::DeviceConfig device(const char* name, std::uint32_t devcode, std::uint8_t major,
                         std::uint8_t minor) {
    sim::DeviceConfig d;
    d.name = name;
    d.devcode = devcode;
    d.kind = sim::DeviceKind::Flash;
    d.size = 0x1000;
    // The version triple is stored minor first, then major, then 1.
    d.version = {minor, major, 1};
    return d;
}

} // namespace

sim::CameraConfig test_camera_config() {
    sim::CameraConfig c;
    c.serial = 20250003;
    c.type = 0x1340;
    c.subtype = 2;
    c.name = "clhs test camera";
    c.interface_type = 7;
    c.width = 64;
    c.height = 32;
    c.bits_per_pixel = 16;
    c.timing = sim::Timing{0, 0, 0, 0, 0};
    c.devices = {device("fpga", 0x00010203, 2, 10), device("mcu", 0x00010303, 1, 7),
                 device("eeprom", 0x00010403, 1, 2)};
    sim::ClhsConfig h;
    h.camera_ports = 2;
    // Two config entries are offered and entry 1 is the active one.
    h.configs = {sim::clhs_config_entry(1), sim::clhs_config_entry(2)};
    h.actual_config = 1;
    h.image_width = 64;
    h.image_height = 32;
    h.pixel_type = sim::pixel_type::Mono16;
    h.status = 0x2;
    c.clhs = h;
    c.fingerprint = "clhs-api-test";
    return c;
}

// The model is built with time scale 0.0.
SharedCamera::SharedCamera(sim::CameraConfig config) : camera_(std::move(config), 0.0) {}

sim::RegisterResult SharedCamera::read(std::uint32_t port, std::uint64_t address,
                                       std::uint32_t length) {
    std::lock_guard hold(lock_);
    // Every access costs 10 on the clock, and a later ready_at pulls the clock forward to it. From
    // 1,000,000 a read moves to 1,000,010; if the answer is ready at 1,000,500 the clock jumps
    // there, while an earlier ready_at leaves it unchanged.
    now_ += 10;
    sim::RegisterResult r = camera_.read(port, address, length, now_);
    if (r.ready_at != sim::kNever)
        now_ = std::max(now_, r.ready_at);
    return r;
}

sim::RegisterResult SharedCamera::write(std::uint32_t port, std::uint64_t address,
                                        const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard hold(lock_);
    now_ += 10;
    sim::RegisterResult r =
        camera_.write(port, address, std::span<const std::uint8_t>(data, length), now_);
    if (r.ready_at != sim::kNever)
        now_ = std::max(now_, r.ready_at);
    return r;
}

void SharedCamera::fault(const std::string& text) {
    std::lock_guard hold(lock_);
    const std::string error = camera_.arm_fault(text);
    // arm_fault reports a rejected fault text as a non-empty message, which becomes an exception
    // naming that text.
    if (!error.empty())
        throw std::runtime_error("camera fault '" + text + "': " + error);
}

CameraPort::CameraPort(int grabber, int port, SharedCamera& camera, std::uint32_t camera_port)
    : CCLHS_grabber_port(grabber, port, kClass, LinkWaitRules{}), camera_(camera),
      camera_port_(camera_port) {}

CameraPort::~CameraPort() {
    // Stops the acquisition thread before this port's members go away.
    end_acquire_thread();
}

void CameraPort::fail_write(int nth, ErrorWord word) {
    std::lock_guard hold(lock_);
    write_failures_.emplace_back(nth, word);
}

void CameraPort::fail_read(int nth, ErrorWord word) {
    std::lock_guard hold(lock_);
    read_failures_.emplace_back(nth, word);
}

void CameraPort::short_read(int nth, std::uint32_t bytes) {
    std::lock_guard hold(lock_);
    short_reads_.emplace_back(nth, bytes);
}

std::vector<PortAccess> CameraPort::accesses() const {
    std::lock_guard hold(lock_);
    return accesses_;
}

void CameraPort::clear_accesses() {
    std::lock_guard hold(lock_);
    accesses_.clear();
}

int CameraPort::interleaved() const {
    std::lock_guard hold(lock_);
    return interleaved_;
}

std::vector<TriggerCall> CameraPort::triggers() const {
    std::lock_guard hold(lock_);
    return triggers_;
}

ErrorWord CameraPort::set_trigger(int mode, std::uint32_t flags) {
    std::lock_guard hold(lock_);
    triggers_.push_back({mode, flags});
    return QVR_NOERROR;
}

ErrorWord CameraPort::query_link_state(LinkReading* reading) {
    reading->state = LinkClass::Connected;
    reading->name = "CONNECTED";
    return QVR_NOERROR;
}

ErrorWord CameraPort::status_word(sim::RegisterStatus status) const {
    switch (status) {
    case sim::RegisterStatus::Ok:
        return QVR_NOERROR;
    case sim::RegisterStatus::Unreachable:
        return unreachable_word;
    default:
        return QVR_ERROR_DRIVER_IOFAILURE;
    }
}

ErrorWord CameraPort::planned_failure(std::vector<std::pair<int, ErrorWord>>& plan,
                                      int count) const {
    // When several plans name the same count, the first one registered wins.
    for (const auto& [nth, word] : plan)
        if (nth == count)
            return word;
    return QVR_NOERROR;
}

ErrorWord CameraPort::raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) {
    PortAccess access{true, address, length, 0, 0};
    {
        std::lock_guard hold(lock_);
        // The counter advances even for writes that are planned to fail.
        access.result = planned_failure(write_failures_, ++writes_);
        // Only a window write that passes the plan marks this thread as the last telegram writer,
        // and this happens before the camera sees it.
        if (access.result == QVR_NOERROR && in_window(address))
            window_writer_ = std::this_thread::get_id();
    }
    if (access.result == QVR_NOERROR)
        access.result = status_word(
            camera_.write(camera_port_, address, static_cast<const std::uint8_t*>(buffer), length)
                .status);
    // The delay runs outside the lock and even after a failed write, leaving room for another
    // thread's exchange.
    if (window_write_us != 0 && in_window(address))
        std::this_thread::sleep_for(std::chrono::microseconds(window_write_us));
    std::lock_guard hold(lock_);
    accesses_.push_back(access);
    return access.result;
}

ErrorWord CameraPort::raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) {
    PortAccess access{false, address, *length, 0, 0};
    std::uint32_t limit = *length;
    {
        std::lock_guard hold(lock_);
        const int n = ++reads_;
        access.result = planned_failure(read_failures_, n);
        // Every short read planned for this count applies; the smallest limit wins.
        for (const auto& [nth, bytes] : short_reads_)
            if (nth == n)
                limit = std::min(limit, bytes);
        // This is counted before any failure check, so a failing read can still count as
        // interleaved.
        if (in_window(address) && window_writer_ != std::this_thread::get_id())
            ++interleaved_;
    }
    if (access.result == QVR_NOERROR) {
        std::vector<std::uint8_t> data;
        // With ignore_offsets, a window read at kWindow + 8 is served as if it were at kWindow.
        const std::uint64_t from = ignore_offsets && in_window(address) ? kWindow : address;
        if (forced_answer && in_window(address)) {
            // Reading 8 bytes at kWindow + 2 with a 4-byte forced answer gives forced bytes 2 and
            // 3, then six zeros.
            data.assign(*length, 0);
            const std::size_t off = static_cast<std::size_t>(from - kWindow);
            for (std::size_t i = 0; i < data.size() && off + i < forced_answer->size(); ++i)
                data[i] = (*forced_answer)[off + i];
        } else {
            sim::RegisterResult r = camera_.read(camera_port_, from, *length);
            access.result = status_word(r.status);
            data = std::move(r.data);
        }
        if (access.result == QVR_NOERROR) {
            // The caller's buffer receives the smallest of the requested length, the short-read
            // limit and the bytes produced.
            access.delivered =
                static_cast<std::uint32_t>(std::min<std::size_t>(limit, data.size()));
            std::memcpy(buffer, data.data(), access.delivered);
        }
    }
    *length = access.delivered;
    std::lock_guard hold(lock_);
    accesses_.push_back(access);
    return access.result;
}

ErrorWord CameraPort::program_size(int width, int) {
    // Bytes per pixel are rounded up: 64 pixels at 12 or 16 bits both give a line width of 128.
    // The line count is ignored.
    line_width = width * ((bits_per_pixel + 7) / 8);
    return QVR_NOERROR;
}

ErrorWord CameraPort::allocate_buffers() {
    allocated_buffers = act_bufnum;
    return QVR_NOERROR;
}

PollResult CameraPort::poll_image(AcquiredImage*) {
    // A default PollResult: this port never produces images.
    return {};
}

CameraGrabber::CameraGrabber(int index, int ports, SharedCamera& camera)
    : CCLHS_grabber(index, "Ccamera_grabber") {
    // Grabber port p reaches camera port p of the shared camera.
    for (int p = 0; p < ports; ++p)
        add_port(std::make_unique<CameraPort>(index, p, camera, static_cast<std::uint32_t>(p)));
}

CameraGrabber::~CameraGrabber() {
    // Close ends the port threads, so destroying the grabber stops them too.
    Close();
}

ErrorWord CameraGrabber::Close() {
    end_port_threads();
    return QVR_NOERROR;
}

} // namespace qvr::test
