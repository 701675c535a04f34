/*
 * Brings a driver entry and its acquire ports in line with what an armed camera reports.
 * grabber_post_arm builds a PostArm over the library and the entry and runs its steps in a fixed
 * order. Each step sends one query through the library, logs under the entry's id, and writes the
 * answer into entry fields (ROI, timestamp and meta modes, bits per pixel, pixel type, bit
 * alignment) or into every acquire port. Most failed queries are only logged and leave defaults or
 * earlier values. The bit alignment word is returned, unless the entry has the CLHS HW IO flag, in
 * which case the trigger step's word is returned.
 */
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include "clhs/api/post_arm.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "clhs/acquisition/gs_correction.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/api/camera_telegrams.h"
#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"
#include "clhs/api/entry_ports.h"
#include "clhs/api/transfer_parameters.h"
#include "clhs/grabbers/clhs_grabber.h"

namespace qvr::clhs {
namespace {

// The camera's pixel type register, read again after every arm.
constexpr std::uint64_t kPixelTypeRegister = 0x30008;

// Timestamp bits of the entry's image flag word.
constexpr std::uint32_t kTimestampBits = 0x30;

// general_bits of the trigger set-up: input flags of set_trigger.
constexpr std::uint32_t kTriggerInput20 = 0x00040000;
constexpr std::uint32_t kTriggerInput10 = 0x00100000;

// Maps the camera's timestamp mode to bits that all lie inside kTimestampBits. Mode 1 gives 0x10,
// mode 2 gives both bits (0x30) and mode 3 gives 0x20. Mode 0 or any unknown mode gives 0, which
// clears them.
std::uint32_t timestamp_flags(std::uint16_t mode) {
    switch (mode) {
    case 1:
        return 0x10;
    case 2:
        return 0x30;
    case 3:
        return 0x20;
    default:
        return 0;
    }
}

// Bits per pixel from the camera's pixel format code of GET_CAMERA_SETUP.
std::uint32_t bits_from_setup(std::uint32_t format) {
    // Each depth has two codes. For example, format 2 or 32 gives 14 bits. Any code not listed, 0
    // included, counts as 16 bits.
    switch (format) {
    case 2:
    case 32:
        return 14;
    case 4:
    case 64:
        return 12;
    case 8:
    case 128:
        return 10;
    case 16:
        return 8;
    default:
        return 16;
    }
}

// Lives for one run only. It holds the library and the entry by reference and takes the entry's
// log id once at construction. Every step writes straight into entry_, so a later step reads what
// an earlier one stored.
class PostArm {
public:
    PostArm(ClhsLibrary& library, driver_entry& entry)
        : library_(library), entry_(entry), id_(entry_log_id(entry)) {}

    // When ENTRY_HWIO_CLHS is set, the trigger step still runs after a failed alignment query, and
    // that failure's word is dropped in favour of the trigger's word.
    ErrorWord run() {
        double_image();
        setup_type();
        region_of_interest();
        timestamp();
        meta_data();
        pixel_format();
        pixel_type();
        const ErrorWord alignment = bit_alignment();
        if ((std::atomic_ref<std::uint32_t>(entry_.entry_flags).load() & ENTRY_HWIO_CLHS) == 0)
            return alignment;
        return trigger();
    }

private:
    // Forwards printf-style arguments to log_print, tagged with the entry id.
    template <typename... A> void log(std::uint32_t level, const char* format, A... args) {
        library_.log().log_print(level, id_, format, args...);
    }
    // The format must take two %x values: the telegram's error word and its answer command.
    void log_failure(const char* format, const TelegramResult& r) {
        log(kLogCommandDetail, format, r.error, r.answer_command);
    }

    void double_image() {
        // Reset first, so any failed query leaves double image off.
        entry_.double_image_mode = 0;
        std::uint16_t mode = 0;
        const TelegramResult r = get_double_image_mode(library_, entry_, &mode);
        if (r.ok())
            entry_.double_image_mode = mode;
        else
            log_failure("Send_Get_Double_Image_Mode: err 0x%x, com 0x%x", r);
        // The ON/OFF line appears only when the camera answered or the firmware lacks the command.
        // Other failures log just the failure.
        if (r.ok() || is_firmware_not_supported(r.error))
            log(kLogSetup, "grabber_post_arm: Double %s",
                entry_.double_image_mode != 0 ? "ON" : "OFF");
    }

    // The setup type is only logged. Nothing in the entry changes, and a failure logs type 0.
    void setup_type() {
        std::uint16_t type = 0;
        const TelegramResult r = get_setup_type(library_, entry_, &type);
        if (!r.ok()) {
            type = 0;
            log_failure("Send_Get_Setup_Type: err 0x%x, com 0x%x", r);
        }
        log(kLogSetup, "grabber_post_arm: setuptyp %d", type);
    }

    void region_of_interest() {
        CameraRoi roi;
        const TelegramResult r = get_roi(library_, entry_, &roi);
        if (!r.ok()) {
            log_failure("Send GET_ROI: err 0x%x, com 0x%x", r);
            // Only a firmware that lacks GET_ROI falls back to the full image. Any other failure
            // keeps the previous ROI.
            if (is_firmware_not_supported(r.error)) {
                // The whole actual image; the defect lists keep their sorting.
                entry_.roi[0] = 0;
                entry_.roi[1] = static_cast<std::uint16_t>(entry_.act_width);
                entry_.roi[2] = 0;
                entry_.roi[3] = static_cast<std::uint16_t>(entry_.act_height);
            }
            return;
        }
        log(kLogSetup, "grabber_post_arm: ROI_x0 %d ROI_x1 %d ROI_y0 %d ROI_y1 %d", roi.x0, roi.x1,
            roi.y0, roi.y1);
        // The entry stores x0 and y0 one lower than the camera reports. For example, a camera ROI
        // x 1..2048, y 1..1024 is stored as {0, 2048, 0, 1024}, the same form as the full-image
        // fallback.
        const std::uint16_t stored[4] = {static_cast<std::uint16_t>(roi.x0 - 1), roi.x1,
                                         static_cast<std::uint16_t>(roi.y0 - 1), roi.y1};
        // The correction classes are re-sorted only when the stored ROI actually changes, so
        // re-arming with the same ROI skips the sort.
        if (std::memcmp(stored, entry_.roi, sizeof stored) != 0) {
            std::memcpy(entry_.roi, stored, sizeof stored);
            entry_.correction.sort_classes(entry_.gs_view(library_.base_folder(), &library_.log()));
        }
    }

    void timestamp() {
        entry_.timestamp_mode = 0;
        std::uint16_t mode = 0;
        const TelegramResult r = get_timestamp_mode(library_, entry_, &mode);
        // On an unexpected failure the mode stays 0 but image_flags keep their old timestamp bits.
        // A firmware without the command counts as mode 0 and clears them.
        if (!r.ok() && !is_firmware_not_supported(r.error)) {
            log_failure("Send_Get_Timestamp_Mode: err 0x%x, com 0x%x", r);
            return;
        }
        entry_.timestamp_mode = r.ok() ? mode : 0;
        log(kLogSetup, "grabber_post_arm: timestampmode %d", entry_.timestamp_mode);
        // Only the timestamp bits are replaced. For example, mode 2 sets 0x30 and every other
        // image_flags bit stays as it was.
        entry_.image_flags =
            (entry_.image_flags & ~kTimestampBits) | timestamp_flags(entry_.timestamp_mode);
    }

    void meta_data() {
        std::uint16_t mode = 0;
        std::uint16_t size = 0;
        const TelegramResult r = get_metadata_mode(library_, entry_, &mode, &size);
        if (r.ok()) {
            log(kLogSetup, "grabber_post_arm: METADATA_MODE %d", mode);
            entry_.meta_mode = mode;
            entry_.meta_lines = size;
        } else {
            // Only meta_mode is reset on failure. meta_lines keeps its previous value, and a
            // firmware without the command fails silently.
            entry_.meta_mode = 0;
            if (!is_firmware_not_supported(r.error))
                log_failure("Send GET_METADATA_MODE: err 0x%x, com 0x%x", r);
        }
        const std::int32_t meta_mode = entry_.meta_mode;
        const std::int32_t meta_size = entry_.meta_lines;
        // Each port is compared with the entry's values, and only ports whose meta mode or size
        // differed are sized again.
        for_each_acquire_port(library_, entry_, "grabber_post_arm: port[%d] C_grabber_port==NULL",
                              [&](int k, CCLHS_grabber_port& port) {
                                  const bool changed =
                                      port.meta_mode != meta_mode || port.meta_size != meta_size;
                                  port.meta_mode = meta_mode;
                                  port.meta_size = meta_size;
                                  if (changed)
                                      resize_for_meta(k, port);
                              });
    }

    // A port's share of the lines and its DMA buffers depend on the meta
    // lines. The open sizes the ports before the camera's meta data is known,
    // so a port whose meta settings changed is sized again; without this a
    // camera with several ports delivers less than its meta lines.
    void resize_for_meta(int k, CCLHS_grabber_port& port) {
        // Without an actual size or a port count there is nothing to size, so the port keeps its
        // current sizing.
        if (entry_.act_width == 0 || entry_.act_height == 0 || entry_.acquire_port_count == 0)
            return;
        // The unsigned sizes are clamped to INT32_MAX because set_acquire_size takes int.
        const ErrorWord e = port.set_acquire_size(
            static_cast<int>(std::min<std::uint32_t>(entry_.act_width, INT32_MAX)),
            static_cast<int>(std::min<std::uint32_t>(entry_.act_height, INT32_MAX)),
            static_cast<int>(entry_.acquire_port_count));
        // A failed resize is logged at error level but not returned, so the setup continues.
        log(e == QVR_NOERROR ? kLogSetup : LOG_ERROR,
            "grabber_post_arm: port[%d] meta %d size %d set_acquire_size returned 0x%x", k,
            port.meta_mode, port.meta_size, e);
    }

    void pixel_format() {
        std::uint32_t format = 0;
        const TelegramResult r = get_setup_pixel_format(library_, entry_, &format);
        // A failed query keeps the previous bits_per_pixel.
        if (!r.ok()) {
            log_failure("Get_PixelFormat: err 0x%x, com 0x%x", r);
            return;
        }
        entry_.bits_per_pixel = bits_from_setup(format);
        log(kLogSetup, "grabber_post_arm: setup bpp %d", entry_.bits_per_pixel);
    }

    void pixel_type() {
        // The pixel type is read from the camera register through the first acquire port. A failed
        // read returns without any log.
        CCLHS_grabber_port* first = acquire_port(library_, entry_, 0);
        if (first == nullptr) {
            log(LOG_ERROR, "grabber_post_arm: port[%d] C_grabber_port==NULL", 0);
            return;
        }
        std::int32_t value = 0;
        if (first->read_mem_dword(kPixelTypeRegister, &value) != QVR_NOERROR)
            return;
        const auto type = static_cast<std::uint32_t>(value);
        log(kLogSetup, "grabber_post_arm: Pixeltype 0x%x", type);
        // An unchanged type leaves the ports untouched.
        if (type == entry_.pixel_type)
            return;
        entry_.pixel_type = type;
        for_each_acquire_port(library_, entry_, "grabber_post_arm: port[%d] C_grabber_port==NULL",
                              [type](int, CCLHS_grabber_port& port) { port.pixel_type = type; });
    }

    ErrorWord bit_alignment() {
        std::uint32_t alignment = 0;
        // The camera is asked only while the entry is open. Otherwise alignment 0 (MSB) is stored.
        if (entry_.open_count > 0) {
            const TelegramResult r = get_bit_alignment(library_, entry_, &alignment);
            if (!r.ok()) {
                log(kLogCommandDetail, "get_bit_alignment: err 0x%x com 0x%x", r.error,
                    r.answer_command);
                // Returns before storing, so the entry keeps its old alignment and the ports keep
                // their format codes.
                return r.error;
            }
        }
        entry_.bit_alignment = alignment;
        log(kLogSetup, "grabber_post_arm: bit alignment %s", alignment == 0 ? "MSB" : "LSB");
        const std::uint32_t format = entry_.transfer.DataFormat;
        if (format >= QVR_CLHS_DATAFORMAT_10P && format <= QVR_CLHS_DATAFORMAT_14P)
            log(kLogSetup, "grabber_post_arm: entry->transferpar.DataFormat packed "
                           "QVR_CLHS_DATAFORMAT_10P ,_12P or _14P");
        // For example, DataFormat 8_16 with alignment 0 gives FORMAT_8_TO_16_MSB. Packed formats
        // ignore the alignment, and the other formats use the alignment itself as the code.
        set_port_format_codes(library_, entry_, port_format_code(format, alignment),
                              "grabber_post_arm: port[%d] C_grabber_port==NULL");
        return QVR_NOERROR;
    }

    // Both queries must succeed, otherwise their error word is returned. A missing first port is
    // only logged, and no error is returned.
    ErrorWord trigger() {
        std::uint16_t enabled = 0;
        const TelegramResult signal =
            get_hwio_signal(library_, entry_, entry_.hwio_signal_index, &enabled);
        if (!signal.ok())
            return signal.error;
        std::uint16_t mode = 0;
        const TelegramResult trigger = get_trigger_mode(library_, entry_, &mode);
        if (!trigger.ok())
            return trigger.error;
        log(kLogSetup, "grabber_post_arm: signal_resp.wEnabled %d && trigger mode %d", enabled,
            mode);
        CCLHS_grabber_port* first = acquire_port(library_, entry_, 0);
        if (first == nullptr) {
            log(LOG_ERROR, "grabber_post_arm: port[%d] C_grabber_port==NULL", 0);
            return QVR_NOERROR;
        }
        // A trigger is configured only for signal enabled 1 with trigger mode 2 (set_trigger 1) or
        // mode 3 (set_trigger 2). The input flags come from general_bits: kTriggerInput20 gives
        // 0x20 and kTriggerInput10 gives 0x10, so both set gives 0x30. Every other case calls
        // set_trigger(0, 0).
        if (enabled == 1 && (mode == 2 || mode == 3)) {
            const std::uint32_t bits = library_.general_bits().load();
            const std::uint32_t flags =
                ((bits & kTriggerInput20) ? 0x20u : 0u) | ((bits & kTriggerInput10) ? 0x10u : 0u);
            first->set_trigger(mode == 2 ? 1 : 2, flags);
        } else {
            first->set_trigger(0, 0);
        }
        return QVR_NOERROR;
    }

    ClhsLibrary& library_;
    driver_entry& entry_;
    std::uint16_t id_;
};

} // namespace

// A fresh PostArm is built per call, so no state carries over between arms.
ErrorWord grabber_post_arm(ClhsLibrary& library, driver_entry& entry) {
    return PostArm(library, entry).run();
}

} // namespace qvr::clhs
