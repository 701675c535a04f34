/*
 * Reads and changes a camera entry's transfer block, DataFormat and Transmit.
 * get_transfer_parameters merges the pending correction action flag into Transmit before copying
 * the block out. set_transfer_parameters starts from the current block, overlays the caller's
 * bytes and applies the correction bits first. It then checks the requested DataFormat against the
 * entry's pixel type. When accepted, it stores the format and writes a format code to every
 * acquire port, and it reruns the post-arm setup for 1x16 and 1x8. The post-arm setup also uses
 * port_format_code and set_port_format_codes from here.
 */
#define JOV_CLHS_NO_ERROR_WORDS // the words come from common/qvr_error.h here
#include "clhs/include/jov_clhs.h"

#include "clhs/api/transfer_parameters.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "clhs/acquisition/gs_correction.h"
#include "clhs/acquisition/image_copy.h"
#include "clhs/api/clhs_library.h"
#include "clhs/api/control_command.h"
#include "clhs/api/entry_ports.h"
#include "clhs/api/post_arm.h"
#include "clhs/grabbers/clhs_grabber.h"

namespace qvr::clhs {
namespace {

constexpr ErrorWord kWrongValue = clhs_error(QVR_ERROR_WRONGVALUE); // 0xA0332001
// Bits above this low byte of Transmit are correction bits, mirrored from the entry's action flag.
constexpr std::uint32_t kTransmitKept = 0xFF; // Transmit bits the entry keeps itself
constexpr const char* kMissingPort = "Set_Transfer_Parameters: port[%d] C_grabber_port==NULL";

// Serves both the packed and the packed-in-16 formats. A low byte of 0, 1 or 2 accepts only the
// 10, 12 or 14 bit mono or Bayer pixel types, and any other low byte accepts nothing.
bool packed_family(std::uint32_t format, std::uint32_t pixel_type) {
    switch (format & 0xFF) {
    case 0x00:
        return pixel_type == PT_MONO10P || pixel_type == PT_BAYERRGB10P;
    case 0x01:
        return pixel_type == PT_MONO12P || pixel_type == PT_BAYERRGB12P;
    case 0x02:
        return pixel_type == PT_MONO14P || pixel_type == PT_BAYERRGB14P;
    default:
        return false;
    }
}

bool is_packed(std::uint32_t format) {
    return format >= QVR_CLHS_DATAFORMAT_10P && format <= QVR_CLHS_DATAFORMAT_14P;
}
bool is_packed_16(std::uint32_t format) {
    return format >= QVR_CLHS_DATAFORMAT_10P_16 && format <= QVR_CLHS_DATAFORMAT_14P_16;
}

// Names of the packed DataFormats in the log texts.
const char* packed_name(std::uint32_t format) {
    static const char* const kNames[] = {"QVR_CLHS_DATAFORMAT_10P", "QVR_CLHS_DATAFORMAT_12P",
                                         "QVR_CLHS_DATAFORMAT_14P"};
    return kNames[format & 0x3];
}
const char* packed_16_name(std::uint32_t format) {
    static const char* const kNames[] = {"QVR_CLHS_DATAFORMAT_10P_16", "QVR_CLHS_DATAFORMAT_12P_16",
                                         "QVR_CLHS_DATAFORMAT_14P_16"};
    return kNames[format & 0x3];
}

// Step 3 of Set_Transfer_Parameters: new correction bits of Transmit.
void take_correction_bits(ClhsLibrary& library, driver_entry& entry, std::uint32_t transmit) {
    // Transmit with no bits above the low byte clears the action flag and does nothing else.
    // Correction bits equal to those already in the flag are a no-op, so handing back the block
    // from Get_Transfer_Parameters rereads nothing. Otherwise the flag takes the new bits, and the
    // requested actions run in order: defect list, offset size, free.
    const std::uint16_t id = entry_log_id(entry);
    std::uint32_t& action_flag = entry.action_flag;
    if ((transmit & ~kTransmitKept) == 0) {
        gs_action_flag_store(action_flag, 0);
        library.log().log_print(GS_LOG, id, "Set_Transfer_Parameters: entry->action_flag cleared");
        return;
    }
    if (((transmit ^ gs_action_flag_load(action_flag)) & ~kTransmitKept) == 0)
        return;
    gs_action_flag_take_transmit(action_flag, transmit);
    const gs_entry view = entry.gs_view(library.base_folder(), &library.log());
    if (transmit & GS_DEFECT_LIST)
        entry.correction.read_list(view);
    if (transmit & GS_OFFSET) {
        // One meta data line below the image is not part of the offset image.
        const std::uint32_t height =
            entry.meta_mode == 1 && entry.act_height > 0 ? entry.act_height - 1 : entry.act_height;
        entry.correction.grabber_action_actual_size(
            view, static_cast<int>(std::min<std::uint32_t>(entry.act_width, INT32_MAX)),
            static_cast<int>(std::min<std::uint32_t>(height, INT32_MAX)));
    }
    if (transmit & GS_FREE)
        entry.correction.grabber_action_free(view);
}

} // namespace

// 1x16 takes any pixel type. 1x8 and 8_16 take only the 8-bit mono or Bayer types, and packed
// formats go by their depth family. Any other format is refused.
bool data_format_accepts(std::uint32_t format, std::uint32_t pixel_type) {
    if (format == QVR_CLHS_DATAFORMAT_1x16)
        return true;
    if (format == QVR_CLHS_DATAFORMAT_1x8 || format == QVR_CLHS_DATAFORMAT_8_16)
        return pixel_type == PT_MONO8 || pixel_type == PT_BAYERRGB8;
    if (is_packed(format) || is_packed_16(format))
        return packed_family(format, pixel_type);
    return false;
}

// For example, 8_16 with alignment 1 gives FORMAT_8_TO_16_LSB. 1x16, 1x8 and unknown formats
// return the alignment itself as the code.
std::uint32_t port_format_code(std::uint32_t format, std::uint32_t alignment) {
    if (format == QVR_CLHS_DATAFORMAT_8_16)
        return alignment == 0 ? FORMAT_8_TO_16_MSB : FORMAT_8_TO_16_LSB;
    if (is_packed(format))
        return FORMAT_PACKED;
    if (is_packed_16(format))
        return FORMAT_PACKED_IN_16;
    return alignment;
}

bool packed_data_format(std::uint32_t format) {
    return is_packed(format) || is_packed_16(format);
}

bool ports_hand_over_packed_pixels(ClhsLibrary& library, const driver_entry& entry,
                                   const char* missing_format) {
    // Starts true, so with no port visited the result is true. Any one port that unpacks at
    // runtime makes it false.
    bool packed = true;
    for_each_acquire_port(library, entry, missing_format, [&packed](int, CCLHS_grabber_port& port) {
        packed = packed && !port.runtime_unpacks_pixels;
    });
    return packed;
}

void set_port_format_codes(ClhsLibrary& library, const driver_entry& entry, std::uint32_t code,
                           const char* missing_format) {
    for_each_acquire_port(library, entry, missing_format,
                          [code](int, CCLHS_grabber_port& port) { port.format_code = code; });
}

ErrorWord get_transfer_parameters(ClhsLibrary& library, std::uint64_t handle, void* buffer,
                                  std::uint32_t size) {
    driver_entry* entry = library.entries().find(handle);
    if (entry == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    const std::uint16_t id = entry_log_id(*entry);
    if (std::atomic_ref<std::uint32_t>(entry->entry_flags).load() & ENTRY_NOT_AVAILABLE) {
        library.log().log_print(LOG_ERROR, id, "Get_Transfer_Parameters: device not avaiable");
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    if (buffer == nullptr && size != 0) {
        library.log().log_print(LOG_ERROR, id, "Get_Transfer_Parameters: wrongvalue buffer NULL");
        return kWrongValue;
    }
    // The entry's stored Transmit is rewritten as well: its low byte plus the action flag.
    const std::uint32_t action_flag = gs_action_flag_load(entry->action_flag);
    entry->transfer.Transmit = (entry->transfer.Transmit & kTransmitKept) | action_flag;
    if (action_flag != 0)
        library.log().log_print(GS_LOG, id,
                                "Get_Transfer_Parameters: add action_flag Transmit 0x%x",
                                entry->transfer.Transmit);
    // Copies at most size bytes. A smaller buffer gets only the leading part of the block.
    std::memcpy(buffer, &entry->transfer, std::min<std::size_t>(size, sizeof entry->transfer));
    return QVR_NOERROR;
}

ErrorWord set_transfer_parameters(ClhsLibrary& library, std::uint64_t handle, const void* buffer,
                                  std::uint32_t size) {
    driver_entry* entry = library.entries().find(handle);
    if (entry == nullptr)
        return QVR_ERROR_DRIVER_NODRIVER;
    Cclhs_log& log = library.log();
    const std::uint16_t id = entry_log_id(*entry);
    if (std::atomic_ref<std::uint32_t>(entry->entry_flags).load() & ENTRY_NOT_AVAILABLE) {
        log.log_print(LOG_ERROR, id, "Set_Transfer_Parameters: device not avaiable");
        return QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE;
    }
    if (buffer == nullptr && size != 0) {
        log.log_print(LOG_ERROR, id, "Set_Transfer_Parameters: wrongvalue buffer NULL");
        return kWrongValue;
    }

    // The current block, with the correction bits in force: a caller that
    // passes only DataFormat changes nothing else.
    transferpar wanted{entry->transfer.DataFormat, entry->transfer.Transmit & kTransmitKept};
    if (const std::uint32_t action_flag = gs_action_flag_load(entry->action_flag);
        action_flag != 0) {
        wanted.Transmit |= action_flag;
        log.log_print(GS_LOG, id,
                      "Set_Transfer_Parameters: add action_flag before buffer copy Transmit 0x%x",
                      wanted.Transmit);
    }
    // The caller's bytes replace only the leading part of the block. A size beyond the block is
    // cut to its size.
    std::memcpy(&wanted, buffer, std::min<std::size_t>(size, sizeof wanted));
    log.log_print(kLogCommandDetail, id, "Set_Transfer_Parameters: DataFormat 0x%x, Transmit 0x%x",
                  wanted.DataFormat, wanted.Transmit);

    // Correction bits stay applied even when the DataFormat is refused below.
    take_correction_bits(library, *entry, wanted.Transmit);

    const std::uint32_t format = wanted.DataFormat;
    // The pixel type as the last post-arm setup read it.
    const std::uint32_t pixel_type = entry->pixel_type;
    switch (format) {
    case QVR_CLHS_DATAFORMAT_1x16:
        // Asking again for 1x16 while it is already set changes nothing and skips the post-arm
        // setup.
        if (entry->transfer.DataFormat != QVR_CLHS_DATAFORMAT_1x16) {
            log.log_print(kLogSetup, id, "entry->transferpar.DataFormat=QVR_CLHS_DATAFORMAT_1x16");
            entry->transfer.DataFormat = format;
            // The codes of the new format first: the post-arm setup refines
            // them, and a failed alignment query must not leave the old ones.
            set_port_format_codes(library, *entry, entry->bit_alignment, kMissingPort);
            // The post-arm word is only dropped, so this case always returns no error.
            grabber_post_arm(library, *entry);
        }
        return QVR_NOERROR;
    case QVR_CLHS_DATAFORMAT_1x8:
        if (!data_format_accepts(format, pixel_type)) {
            log.log_print(LOG_ERROR, id, "QVR_CLHS_DATAFORMAT_1x8 wrong pixeltype 0x%x",
                          pixel_type);
            return kWrongValue;
        }
        entry->transfer.DataFormat = format;
        // An 8_16 code left behind would widen the 8-bit data into a buffer
        // sized for 8 bits.
        set_port_format_codes(library, *entry, entry->bit_alignment, kMissingPort);
        grabber_post_arm(library, *entry);
        return QVR_NOERROR;
    case QVR_CLHS_DATAFORMAT_8_16:
        if (!data_format_accepts(format, pixel_type)) {
            log.log_print(LOG_ERROR, id, "QVR_CLHS_DATAFORMAT_8_16_MSB wrong pixeltype 0x%x",
                          pixel_type);
            return kWrongValue;
        }
        // Unlike 1x16 and 1x8, this case does not rerun the post-arm setup. The port code comes
        // from the alignment already stored.
        entry->transfer.DataFormat = format;
        log.log_print(kLogSetup, id, "entry->transferpar.DataFormat=QVR_CLHS_DATAFORMAT_8_16");
        set_port_format_codes(library, *entry, port_format_code(format, entry->bit_alignment),
                              kMissingPort);
        return QVR_NOERROR;
    default:
        break;
    }
    // A refusal here, on pixel type or on ports that unpack, leaves DataFormat unchanged, though
    // the correction bits were already taken above.
    if (is_packed(format) || is_packed_16(format)) {
        if (!data_format_accepts(format, pixel_type)) {
            log.log_print(LOG_ERROR, id, "%s wrong pixeltype 0x%x", packed_name(format),
                          pixel_type);
            return kWrongValue;
        }
        if (!ports_hand_over_packed_pixels(library, *entry, kMissingPort)) {
            log.log_print(LOG_ERROR, id,
                          "%s not served: the grabber's runtime unpacks the pixels into 16-bit "
                          "words",
                          is_packed(format) ? packed_name(format) : packed_16_name(format));
            return kWrongValue;
        }
        entry->transfer.DataFormat = format;
        log.log_print(kLogSetup, id, "entry->transferpar.DataFormat=%s",
                      is_packed(format) ? packed_name(format) : packed_16_name(format));
        set_port_format_codes(library, *entry, port_format_code(format, entry->bit_alignment),
                              kMissingPort);
        return QVR_NOERROR;
    }
    // Any other value is refused and the DataFormat stays as it was.
    log.log_print(LOG_ERROR, id, "transferpar.DataFormat 0x%x not supported", format);
    return kWrongValue;
}

} // namespace qvr::clhs
