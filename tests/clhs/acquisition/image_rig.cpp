/*
 * Builds a test process with the library attached and a scripted four-port grabber installed as
 * grabber 0 of its device-control object. The constructor points the common appdata variable at a
 * temporary folder and writes an empty log and a parameter file there. If the options ask for a
 * slave, it first opens the shared block as master. open_camera fills the camera, port and
 * driver-entry records and starts the queue's buffer entries, driver objects and driver thread,
 * remembering the entry in open_. close_camera undoes these steps in reverse order, and the
 * destructor closes each camera still open before closing device control, detaching, and closing
 * any master block.
 */
#include "tests/clhs/acquisition/image_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/folders.h"
#include "platform/process.h"

namespace qvr::test {

using namespace qvr::clhs;

namespace {
constexpr int kGrabberPorts = 4;
constexpr std::uint64_t kHandleBase = 0x1000;
} // namespace

ImageRig::ImageRig(RigOptions options) {
    // Set first, so the parameter file, the log and the attach below all resolve into the
    // temporary folder.
    platform::set_env("QVR_COMMON_APPDATA", appdata_.path());
    const std::string base = base_folder();
    platform::create_folders(base);
    { std::ofstream(base + "/jov_clhs.log").flush(); } // the log writes only into an existing file
    {
        std::ofstream param(base + "/jov_clhs_param.ini");
        // The logging word is written in hex after a 0x prefix, and std::dec restores decimal for
        // the other lines; the test's own param_lines come last.
        param << "LOGGING=0x" << std::hex << (LOG_ERROR | LOG_INFO | kQueueLogDetail | GS_LOG)
              << std::dec << "\nLOGTHREAD=0\nLOGFILEPATH=" << base << "\n"
              << options.param_lines << "\n";
    }
    if (options.slave) {
        // The block's creator is its master; the library's object attaches later.
        master_ = std::make_unique<Cclhs_shmem>(master_bits_, waits_);
        EXPECT_EQ(master_->open(), QVR_NOERROR);
    }
    EXPECT_EQ(library_.attach(nullptr), QVR_NOERROR);
    // Stored after the attach, so the option word the test chose replaces the one in place after
    // attaching.
    library_.general_bits().store(options.general_bits);
    EXPECT_EQ(library_.dc()->open(), QVR_NOERROR);
    // With a master block already open, this object must report slave (0); otherwise it created
    // the block and must report master (1).
    EXPECT_EQ(library_.dc()->is_master(), options.slave ? 0 : 1);

    // Ownership moves to device control, so grabber_ is a borrowed pointer that stays usable only
    // until the device-control close in the destructor.
    auto grabber = std::make_unique<ScriptedGrabber>(0, kGrabberPorts, kaya_rules(), waits_);
    grabber_ = grabber.get();
    EXPECT_TRUE(library_.dc()->set_grabber(0, std::move(grabber)));
    grabber_struct& record = block().grabber[0];
    record.grabber_type = GRABBER_KAYA;
    record.port_num = kGrabberPorts;
    // Each of the four ports is recorded on grabber 0 as present and enabled; open_camera later
    // adds the connection flags.
    for (int p = 0; p < kGrabberPorts; ++p) {
        record.port[p].grabber_index = 0;
        record.port[p].port_index = p;
        record.port[p].flags = DC_GRABBER_PORT_FLAG_PRESENT | DC_GRABBER_PORT_FLAG_ENABLE;
    }
}

ImageRig::~ImageRig() {
    // close_camera erases the entry from open_, so the loop ends once every camera opened through
    // the rig is closed, newest first.
    while (!open_.empty()) {
        close_camera(*open_.back());
    }
    library_.dc()->close(); // the master's close also ends the grabbers
    library_.detach();
    if (master_ != nullptr) {
        master_->close();
    }
}

std::string ImageRig::base_folder() const {
    return appdata_.path() + "/qvr";
}

ScriptedPort& ImageRig::port(int index) const {
    return *grabber_->scripted(index);
}

driver_entry& ImageRig::open_camera(int number, const std::vector<int>& ports,
                                    const Geometry& geometry) {
    // Example: ports {2,3} puts camera port 0 on grabber port 2 and camera port 1 on port 3, and
    // the unused assignment slots become {-1,-1}.
    const int n = static_cast<int>(ports.size());
    camera_struct& camera = block().camera[number];
    camera.qvr_number = number;
    camera.camera_index = number;
    camera.selected_config = 0;
    camera.connected_ports = n;
    camera.acquire_ports = n;
    camera.cam_flags = CAMERA_USED_FROM_APP | CAMERA_PORTS_COPIED;
    for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
        camera.grabber_port_assign[k] =
            k < n ? grabber_port_pair{0, ports[k]} : grabber_port_pair{-1, -1};
    }
    for (int k = 0; k < n; ++k) {
        grabber_port_struct& record = block().grabber[0].port[ports[k]];
        // Only the camera's first port, k == 0, gets the master flag.
        record.flags |= DC_GRABBER_PORT_FLAG_CONNECTED | DC_GRABBER_PORT_FLAG_ASSIGNED |
                        DC_GRABBER_PORT_FLAG_USED | (k == 0 ? DC_GRABBER_PORT_FLAG_MASTER : 0);
        record.port_id = k;
        ScriptedPort& p = port(ports[k]);
        p.own_copy = false; // the library's line copy assembles split images
        p.port_id = k;
        p.camera_index = number;
        p.pixel_type = geometry.pixel_type;
        p.bits_per_pixel = static_cast<std::int32_t>(geometry.bits_per_pixel);
        p.format_code = 0;
        // Each port receives the full image size and the port count n.
        EXPECT_EQ(p.set_acquire_size(static_cast<int>(geometry.width),
                                     static_cast<int>(geometry.height), n),
                  QVR_NOERROR);
        EXPECT_EQ(p.begin_acquire_thread(), QVR_NOERROR);
    }

    driver_entry& entry = library_.entries().at(number);
    {
        // The entry is filled under the entries' lock, the same lock close_camera holds while
        // resetting it.
        std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
        entry.camera_number = number;
        // Example: camera 2 gets handle 0x1002, which handle() turns back into the pointer that
        // Set_Image_Buffer takes.
        entry.handle = kHandleBase + static_cast<std::uint64_t>(number);
        entry.open_count = 1;
        entry.act_width = geometry.width;
        entry.act_height = geometry.height;
        entry.bits_per_pixel = geometry.bits_per_pixel;
        entry.pixel_type = geometry.pixel_type;
        entry.camera_serial = 7;
        entry.transfer = {geometry.data_format, 1};
        for (int k = 0; k < MAX_CAMERA_PORTS; ++k) {
            entry.camera_assignment[k] = camera.grabber_port_assign[k];
        }
        entry.acquire_port_count = static_cast<std::uint32_t>(n);
        // Only a slave's entry is marked as already having its ports assigned.
        entry.entry_flags = library_.dc()->is_master() ? 0 : ENTRY_PORTS_ASSIGNED;
    }
    // Buffer entries, driver objects and the driver thread are made in this order; close_camera
    // tears them down in the reverse order.
    const std::uint32_t count = static_cast<std::uint32_t>(library_.params().bufferentry_count);
    EXPECT_TRUE(queue_.allocate_buffer_entries(entry, count));
    EXPECT_EQ(queue_.create_driver_objects(entry), QVR_NOERROR);
    EXPECT_EQ(queue_.start_driver_thread(entry), QVR_NOERROR);
    open_.push_back(&entry);
    return entry;
}

void ImageRig::close_camera(driver_entry& entry) {
    EXPECT_TRUE(queue_.stop_driver_thread(entry));
    queue_.close_driver_objects(entry);
    queue_.free_buffer_entries(entry);
    {
        std::lock_guard<platform::CriticalSection> hold(library_.entries().lock());
        entry.reset();
    }
    std::erase(open_, &entry);
}

std::string ImageRig::log_text() const {
    std::ifstream in(base_folder() + "/jov_clhs.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int ImageRig::log_count(const std::string& what) const {
    const std::string text = log_text();
    int n = 0;
    // The search restarts one byte past each hit, so overlapping hits count: "aa" appears twice in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

ScriptedFrame ImageRig::frame(int index, std::uint16_t value, bool ramp) const {
    const ScriptedPort& p = port(index);
    ScriptedFrame f;
    f.bytes.resize(static_cast<std::size_t>(p.dma_length));
    const std::size_t width = static_cast<std::size_t>(p.act_width);
    // Each pixel is two bytes, so dma_length divided by twice the width gives the lines in this
    // port's share.
    const std::size_t lines = f.bytes.size() / (2 * width);
    for (std::size_t line = 0; line < lines; ++line) {
        // Line `line` of this port's share is line port_id + line x divisor of the image.
        const std::size_t out_line =
            static_cast<std::size_t>(p.port_id) + line * static_cast<std::size_t>(p.port_divisor);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint16_t v =
                static_cast<std::uint16_t>(value + (ramp ? out_line * width + x : 0));
            // The low byte is stored first, which is the order Slot::pixel reads.
            f.bytes[2 * (line * width + x)] = static_cast<std::uint8_t>(v & 0xFF);
            f.bytes[2 * (line * width + x) + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    return f;
}

ErrorWord queue(ImageRig& rig, driver_entry& entry, Slot& slot) {
    // The zero arguments select mode 0 with no image number; the event and the status word let the
    // caller see completion.
    return rig.queue().Set_Image_Buffer(
        ImageRig::handle(entry), slot.event.handle(), 0, 0, 0, 0, slot.bytes.data(),
        static_cast<std::uint32_t>(slot.bytes.size()), &slot.status);
}

} // namespace qvr::test
