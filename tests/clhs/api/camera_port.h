// A grabber board whose ports reach a simulated Camera Link HS camera in the
// same process: register reads and writes go straight to the camera's
// register space (command window, image registers), on a clock that only
// moves forward, with the camera's time scale 0. The port adds the faults of
// a grabber transport that the command transport must survive: failing
// accesses, short or empty reads, a window that ignores the address offset,
// an answer that is not the camera's. Every access is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clhs/grabbers/clhs_grabber.h"
#include "sim/camera/clhs_camera.h"

namespace qvr::test {

// The camera of a test: a 1-port Mono16 camera, 64 x 32, with three devices
// in its firmware version list, every library telegram answered.
sim::CameraConfig test_camera_config();

// A camera shared by the ports of a board: the model is not thread-safe.
class SharedCamera {
public:
    explicit SharedCamera(sim::CameraConfig config = test_camera_config());

    sim::RegisterResult read(std::uint32_t port, std::uint64_t address, std::uint32_t length);
    sim::RegisterResult write(std::uint32_t port, std::uint64_t address, const std::uint8_t* data,
                              std::uint32_t length);
    // Arms a fault of the camera model (sim/camera/faults.h, clhs_camera.h).
    void fault(const std::string& text);
    sim::ClhsCamera& camera() { return camera_; }

private:
    std::mutex lock_;
    sim::ClhsCamera camera_;
    sim::Micros now_ = 1'000'000;
};

struct PortAccess {
    bool write = false;
    std::uint64_t address = 0;
    std::uint32_t length = 0;    // asked for
    std::uint32_t delivered = 0; // reads: bytes handed back
    ErrorWord result = 0;
};

struct TriggerCall {
    int mode = 0;
    std::uint32_t flags = 0;
};

class CameraPort final : public clhs::CCLHS_grabber_port {
public:
    static constexpr const char* kClass = "Ccamera_port";

    CameraPort(int grabber, int port, SharedCamera& camera, std::uint32_t camera_port);
    ~CameraPort() override;

    // Transport faults. Reads and writes are counted from 1 (window accesses
    // and register accesses alike).
    void fail_write(int nth, ErrorWord word);
    void fail_read(int nth, ErrorWord word);
    // The nth read delivers at most `bytes` bytes.
    void short_read(int nth, std::uint32_t bytes);
    // Every read of the window returns the answer from its start, whatever
    // the offset (a port that ignores the address inside the window).
    bool ignore_offsets = false;
    // Reads of the window return these bytes (zeros beyond them) instead of
    // the camera's answer.
    std::optional<std::vector<std::uint8_t>> forced_answer;
    // Each write of the window takes this long after the camera has the
    // telegram (a slow transport: the time another exchange could slip in).
    std::uint32_t window_write_us = 0;
    // Camera not reachable: this word (the word of a lost device).
    ErrorWord unreachable_word = QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;

    std::vector<PortAccess> accesses() const;
    void clear_accesses();
    // Window reads that followed another thread's write of a telegram before
    // this thread's answer was read (two exchanges mixed up).
    int interleaved() const;
    std::vector<TriggerCall> triggers() const;

    ErrorWord start_acquisition() override { return QVR_NOERROR; }
    ErrorWord stop_acquisition() override { return QVR_NOERROR; }
    ErrorWord set_trigger(int mode, std::uint32_t flags) override;

protected:
    bool board_open() const override { return true; }
    ErrorWord query_link_state(clhs::LinkReading* reading) override;
    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override;
    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override;
    ErrorWord program_size(int width, int lines) override;
    ErrorWord allocate_buffers() override;
    clhs::PollResult poll_image(clhs::AcquiredImage* image) override;
    void release_image(const clhs::AcquiredImage&) override {}

private:
    ErrorWord status_word(sim::RegisterStatus status) const;
    ErrorWord planned_failure(std::vector<std::pair<int, ErrorWord>>& plan, int count) const;

    SharedCamera& camera_;
    const std::uint32_t camera_port_;
    mutable std::mutex lock_;
    int reads_ = 0;
    int writes_ = 0;
    std::vector<std::pair<int, ErrorWord>> read_failures_;
    std::vector<std::pair<int, ErrorWord>> write_failures_;
    std::vector<std::pair<int, std::uint32_t>> short_reads_;
    std::vector<PortAccess> accesses_;
    std::vector<TriggerCall> triggers_;
    std::thread::id window_writer_;
    int interleaved_ = 0;
};

class CameraGrabber final : public clhs::CCLHS_grabber {
public:
    // Grabber port k reaches camera port k.
    CameraGrabber(int index, int ports, SharedCamera& camera);
    ~CameraGrabber() override;

    ErrorWord Close() override;
    CameraPort* camera_port(int index) const { return static_cast<CameraPort*>(port(index)); }
};

} // namespace qvr::test
