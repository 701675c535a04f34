// A process's library with scripted grabber ports in its device-control
// object and cameras opened on them the way Open_Cam_Ext leaves them: the
// shared block's grabber, port and camera records filled, the driver entry
// filled, the ports programmed with their acquire threads running, the buffer
// entries, events and driver thread made. The tests drive the image path
// through Cimage_queue and read the library's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clhs/acquisition/image_queue.h"
#include "clhs/api/clhs_library.h"
#include "clhs/discovery/Cclhs_shmem.h"
#include "platform/app_event.h"
#include "tests/clhs/grabbers/scripted_grabber.h"
#include "tests/support/manual_waits.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {

struct Geometry {
    std::uint32_t width = 4;
    std::uint32_t height = 4;
    std::uint32_t bits_per_pixel = 16;
    std::uint32_t pixel_type = clhs::PT_MONO16;
    std::uint32_t data_format = 0;
};

struct RigOptions {
    bool slave = false;             // another device-control object is the master
    std::string param_lines;        // added to the library's parameter file
    std::uint32_t general_bits = 0; // the library's option word after the attach

    static RigOptions as_slave() {
        RigOptions o;
        o.slave = true;
        return o;
    }
    static RigOptions bits(std::uint32_t general_bits) {
        RigOptions o;
        o.general_bits = general_bits;
        return o;
    }
    static RigOptions params(std::string lines) {
        RigOptions o;
        o.param_lines = std::move(lines);
        return o;
    }
};

class ImageRig {
public:
    explicit ImageRig(RigOptions options = {});
    ~ImageRig();
    ImageRig(const ImageRig&) = delete;
    ImageRig& operator=(const ImageRig&) = delete;

    // Opens camera `number` on the ports `ports` of grabber 0 (its camera
    // port k on ports[k]).
    clhs::driver_entry& open_camera(int number, const std::vector<int>& ports,
                                    const Geometry& geometry = {});
    // What Free_Camera and Close_Cam do with it.
    void close_camera(clhs::driver_entry& entry);

    static void* handle(const clhs::driver_entry& entry) {
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(entry.handle));
    }
    ScriptedPort& port(int index) const;
    clhs::dc_block& block() { return *library_.dc()->block(); }
    clhs::ClhsLibrary& library() { return library_; }
    clhs::Cimage_queue& queue() { return queue_; }
    ManualWaits& waits() { return waits_; }
    std::string base_folder() const;

    // The library's log.
    std::string log_text() const;
    int log_count(const std::string& what) const;
    bool logged(const std::string& what) const { return log_count(what) > 0; }

    // A frame of port `index` for the current geometry: every 16-bit pixel of
    // its share holds `value` (plus the pixel's place when `ramp`).
    ScriptedFrame frame(int index, std::uint16_t value, bool ramp = false) const;

private:
    test_support::TempFolder appdata_{"clhs-image"};
    std::atomic<std::uint32_t> master_bits_{0};
    std::unique_ptr<clhs::Cclhs_shmem> master_;
    ManualWaits waits_;
    clhs::ClhsLibrary library_;
    clhs::Cimage_queue queue_{library_, waits_};
    ScriptedGrabber* grabber_ = nullptr;
    std::vector<clhs::driver_entry*> open_;
};

// A caller buffer with its event and status word.
struct Slot {
    platform::AppEvent event = platform::AppEvent::create();
    std::vector<std::uint8_t> bytes;
    std::uint32_t status = 0xDEADBEEF;

    explicit Slot(std::size_t size = 0) : bytes(size, 0xEE) {}
    bool done(std::uint32_t ms = 10000) const {
        return event.wait(ms) == platform::WaitResult::Signaled;
    }
    std::uint16_t pixel(std::size_t i) const {
        return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
};

// Queues `slot` on the camera (mode 0, no image number).
ErrorWord queue(ImageRig& rig, clhs::driver_entry& entry, Slot& slot);

} // namespace qvr::test
