// A camera of each grabber vendor, reached the way an application reaches
// it: jov_clhs loaded by name, the vendor's simulated runtime behind it, the
// simulated machine of a rig served from the test process (clhs_rig.h).
//
// The rig is written per test: one board of the vendor with one camera of a
// chosen port count, pixel type, meta data and timestamp mode, small images.
// The expected content of a caller's image buffer is built from the frame
// generator's picture of the frame, converted to the buffer layout the
// DataFormat names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_event.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "sim/image/frame_generator.h"
#include "sim/rig/machine_protocol.h"
#include "tests/clhs/api/clhs_rig.h"
#include "tests/support/temp_folder.h"

namespace qvr::test {

// DataFormat values of the transfer parameters.
inline constexpr std::uint32_t kFormat1x16 = 0x000;
inline constexpr std::uint32_t kFormat1x8 = 0x001;
inline constexpr std::uint32_t kFormat8to16 = 0x002;
inline constexpr std::uint32_t kFormat12p = 0x101;
inline constexpr std::uint32_t kFormat12pIn16 = 0x201;

// Words a caller sees.
inline constexpr std::uint32_t kCancelled = 0x80332010;
inline constexpr std::uint32_t kPending = 0x80332033;
inline constexpr std::uint32_t kLost = 0x80332015;
inline constexpr std::uint32_t kWrongValue = 0xA0332001;
inline constexpr std::uint32_t kTimeout = 0xA0332005;

inline constexpr std::uint32_t kCameraSerial = 30500001;
inline constexpr std::uint32_t kMetaSize = 40; // one meta line at 64 pixels

struct CameraSpec {
    const char* vendor = "siso"; // siso, kaya or dalsa
    std::uint32_t ports = 1;
    const char* pixel_type = "mono16";
    std::uint32_t bits = 16;
    std::uint32_t width = 64;
    std::uint32_t height = 32;
    std::uint32_t meta_mode = 0;
    std::uint32_t timestamp_mode = 0;
    std::uint32_t frame_period_us = 10000;
    std::uint32_t camera_status = 0x2; // GET_CAMERA_STATUS: settings valid
    std::uint32_t reboot_ms = 600000;  // boot time after a power-up (a plug)
};

// The rig of one camera on one board of its vendor.
inline std::string rig_text(const CameraSpec& c, double time_scale) {
    std::string t = "[rig]\ntime_scale = " + std::to_string(time_scale) + "\n\n";
    const std::string board = std::string(c.vendor) + "0";
    t += "[board]\nname = " + board + "\nvendor = " + c.vendor + "\n";
    t += "\n[camera]\nserial = " + std::to_string(kCameraSerial) +
         "\nname = qvr.e2e CLHS\ntype = 0x1340\nsubtype = 0x0002\nvariant = 3\n"
         "interface = jov_clhs\n";
    for (std::uint32_t k = 0; k < c.ports; ++k)
        t += "cable" + std::to_string(k) + " = " + board + ":" + std::to_string(k) + "\n";
    t += "camera_ports = " + std::to_string(c.ports) + "\nconfigs = " + std::to_string(c.ports) +
         "\nwidth = " + std::to_string(c.width) + "\nheight = " + std::to_string(c.height) +
         "\nbits_per_pixel = " + std::to_string(c.bits) + "\npixel_type = " + c.pixel_type +
         "\nmeta_mode = " + std::to_string(c.meta_mode) +
         "\nmeta_size = " + std::to_string(c.meta_mode != 0 ? kMetaSize : 0) +
         "\ntimestamp_mode = " + std::to_string(c.timestamp_mode) +
         "\nframe_period_us = " + std::to_string(c.frame_period_us) +
         "\ncamera_status = " + std::to_string(c.camera_status) +
         "\nlink_up_ms = 20\nlatency_us = 0\nread_us = 0\nreboot_ms = " +
         std::to_string(c.reboot_ms) +
         "\n\n"
         "[device]\nname = mcu\ndevcode = 0x01340303\nsize = 0x10000\nversion = V01.07\n";
    return t;
}

// The exports an application binds.
struct Jov {
    using OpenCamExt = std::uint32_t (*)(std::uint32_t, void**, void*);
    using CloseCam = std::uint32_t (*)(void**);
    using ControlCommand = std::uint32_t (*)(void*, void*, std::uint32_t, void*, std::uint32_t);
    using TransferParameters = std::uint32_t (*)(void*, const void*, std::uint32_t);
    using GetTransferParameters = std::uint32_t (*)(void*, void*, std::uint32_t);
    using SetImageBuffer = std::uint32_t (*)(void*, void*, std::uint32_t, std::uint32_t,
                                             std::uint32_t, std::uint32_t, void*, std::uint32_t,
                                             std::uint32_t*);
    using GetImageQueued = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t,
                                             std::uint32_t, std::uint32_t, void*, std::uint32_t);
    using CancelImages = std::uint32_t (*)(void*);
    using GetPendingBuffer = std::uint32_t (*)(void*, std::int32_t*);

    platform::SharedLibrary lib = platform::SharedLibrary::load("jov_clhs.dll");
    OpenCamExt Open_Cam_Ext = lib.function<OpenCamExt>("Open_Cam_Ext");
    CloseCam Close_Cam = lib.function<CloseCam>("Close_Cam");
    ControlCommand Control_Command = lib.function<ControlCommand>("Control_Command");
    TransferParameters Set_Transfer_Parameters =
        lib.function<TransferParameters>("Set_Transfer_Parameters");
    GetTransferParameters Get_Transfer_Parameters =
        lib.function<GetTransferParameters>("Get_Transfer_Parameters");
    SetImageBuffer Set_Image_Buffer = lib.function<SetImageBuffer>("Set_Image_Buffer");
    GetImageQueued Get_Image_Queued = lib.function<GetImageQueued>("Get_Image_Queued");
    CancelImages Cancel_Images = lib.function<CancelImages>("Cancel_Images");
    GetPendingBuffer Get_Pending_Buffer = lib.function<GetPendingBuffer>("Get_Pending_Buffer");

    bool ready() const {
        return Open_Cam_Ext && Close_Cam && Control_Command && Set_Transfer_Parameters &&
               Get_Transfer_Parameters && Set_Image_Buffer && Get_Image_Queued && Cancel_Images &&
               Get_Pending_Buffer;
    }
};

// A buffer queued with Set_Image_Buffer, its event and its status word.
struct Queued {
    explicit Queued(std::size_t bytes) : data(bytes, 0xEE) {}
    std::vector<std::uint8_t> data;
    platform::AppEvent event = platform::AppEvent::create();
    std::uint32_t status = 0;
    bool done(std::uint32_t limit_ms = 30000) const {
        return event.wait(limit_ms) == platform::WaitResult::Signaled;
    }
};

// How a vendor's simulated runtime hands frames over: the KAYA runtime
// cycles two pictures (frame f shows the picture of frame f mod 2 with the
// stamp and meta data of frame f). (The DALSA runtime unpacks packed pixels
// into 16-bit words; the library refuses the packed DataFormats there.)
struct Delivery {
    std::uint32_t cycle = 0; // 0: every frame its own picture
};
inline Delivery delivery_of(const std::string& vendor) {
    if (vendor == "kaya")
        return {2};
    return {};
}

// The caller's image of frame `number` under `format`: image lines, then the
// master port's meta lines, in the buffer layout of the DataFormat (the
// camera's bits MSB aligned, as the camera powers up). Bytes the image does
// not cover are left out.
inline std::vector<std::uint8_t> expected_image(const sim::FrameSettings& s, std::uint64_t number,
                                                std::uint32_t format, const Delivery& how) {
    std::optional<sim::FrameGenerator> gen = sim::FrameGenerator::create(s);
    if (!gen)
        return {};
    const std::uint64_t picture = how.cycle != 0 ? number % how.cycle : number;
    std::vector<std::vector<std::uint8_t>> ports(gen->ports());
    for (std::uint32_t p = 0; p < gen->ports(); ++p) {
        ports[p].resize(gen->port_bytes(p));
        if (!gen->generate_port(picture, number, p, ports[p]))
            return {};
    }
    const sim::PixelLayout& layout = gen->layout();
    const std::uint32_t w = s.width;
    const std::uint32_t row_bytes = gen->row_bytes();
    // The link rows in picture order: image lines, then port 0's meta lines.
    std::vector<const std::uint8_t*> rows;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        const auto at = gen->position(y);
        rows.push_back(ports[at.port].data() + std::size_t{at.index} * row_bytes);
    }
    for (std::uint32_t m = 0; m < gen->meta_lines(); ++m)
        rows.push_back(ports[0].data() + std::size_t{gen->image_lines(0) + m} * row_bytes);

    std::vector<std::uint8_t> out;
    std::vector<std::uint16_t> values(w);
    auto put16 = [&out](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const bool packed_format = format == kFormat12p || format == kFormat12pIn16;
    for (const std::uint8_t* row : rows) {
        if (layout.link_bits == 8) {
            for (std::uint32_t x = 0; x < w; ++x) {
                if (format == kFormat8to16)
                    put16(std::uint32_t{row[x]} << 8);
                else
                    out.push_back(row[x]);
            }
        } else if (layout.packed && packed_format) {
            out.insert(out.end(), row, row + row_bytes);
            if (format == kFormat12pIn16)
                out.resize(out.size() + 2 * w - row_bytes, 0);
        } else if (layout.packed) {
            sim::unpack_row(layout, row, w, values.data());
            const unsigned shift = packed_format ? 0 : 16 - layout.value_bits;
            for (std::uint32_t x = 0; x < w; ++x)
                put16(std::uint32_t{values[x]} << shift);
        } else {
            out.insert(out.end(), row, row + 2 * std::size_t{w});
        }
    }
    return out;
}

// The test's machine with one camera, the library loaded by name, and the
// camera opened.
class GrabMachine {
public:
    GrabMachine(const CameraSpec& spec, double time_scale = 0.0)
        : spec_(spec), rig_file_(write_rig(folder_, spec, time_scale)),
          machine_(time_scale, rig_file_) {}

    ~GrabMachine() { close(); }

    bool ready() const { return machine_.ready() && jov_ && jov_->ready(); }
    Jov& jov() { return *jov_; }
    ClhsRig& machine() { return machine_; }
    void* handle() const { return handle_; }
    const CameraSpec& spec() const { return spec_; }

    // Loads the library and opens camera 0 with `mode` in the mode half.
    std::uint32_t open(std::uint32_t mode = 0) {
        jov_ = std::make_unique<Jov>();
        if (!jov_->ready())
            return 0xFFFFFFFF;
        return jov_->Open_Cam_Ext(mode, &handle_, nullptr);
    }
    std::uint32_t close() {
        if (handle_ == nullptr || !jov_)
            return 0;
        return jov_->Close_Cam(&handle_);
    }
    std::uint32_t set_format(std::uint32_t format) {
        const std::uint32_t transfer[2] = {format, 1};
        return jov_->Set_Transfer_Parameters(handle_, transfer, sizeof transfer);
    }
    std::uint32_t queue(Queued& q) {
        return jov_->Set_Image_Buffer(handle_, q.event.handle(), 0, 0, 0, 0, q.data.data(),
                                      static_cast<std::uint32_t>(q.data.size()), &q.status);
    }
    std::int32_t pending() {
        std::int32_t count = -1;
        EXPECT_EQ(jov_->Get_Pending_Buffer(handle_, &count), 0u);
        return count;
    }

    // Bytes of one image of the camera in the caller's buffer: every line,
    // meta lines included, at the DataFormat's bytes per pixel.
    std::size_t image_bytes(std::uint32_t format) const {
        const std::uint32_t bytes = format == kFormat8to16 ? 2 : (spec_.bits + 7) / 8;
        const std::uint32_t meta_lines =
            spec_.meta_mode != 0 ? (kMetaSize + spec_.width - 1) / spec_.width : 0;
        return std::size_t{spec_.width} * (spec_.height + meta_lines) * bytes;
    }

    // The camera's frame settings as the rig has them now.
    sim::FrameSettings frame_settings() {
        sim::machine::FrameInfo info;
        machine_.rig().frame_info(0, 0, 0, info);
        return info.settings;
    }

    // One link of the camera down, or all of them by unplugging it.
    void unplug() { ASSERT_EQ(machine_.rig().unplug(kCameraSerial), sim::rig::Status::Ok); }
    void plug() { ASSERT_EQ(machine_.rig().plug(kCameraSerial), sim::rig::Status::Ok); }
    // No frame arrives on any of the camera's ports from the next start on.
    void drop_frames() {
        for (std::uint32_t k = 0; k < spec_.ports; ++k)
            machine_.control("imagefault " + std::string(spec_.vendor) + "0:" + std::to_string(k) +
                             " drop at=1 count=1000000");
    }

private:
    static std::string write_rig(const test_support::TempFolder& folder, const CameraSpec& spec,
                                 double time_scale) {
        const std::string path = folder.file("grab.ini");
        std::ofstream(path) << rig_text(spec, time_scale);
        return path;
    }

    test_support::TempFolder folder_{"qvr-grab"};
    CameraSpec spec_;
    std::string rig_file_;
    ClhsRig machine_;
    std::unique_ptr<Jov> jov_;
    void* handle_ = nullptr;
};

} // namespace qvr::test
