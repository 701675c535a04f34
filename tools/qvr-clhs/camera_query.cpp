/*
 * Learns what an open camera tells about itself by sending one telegram per fact through ClhsApi
 * and reading fixed byte offsets of each answer, then turns those facts into text. exchange sends
 * a raw request through Control_Command into a zeroed 512-byte buffer and keeps only what the
 * library copied. query_camera runs the telegrams in a fixed order and stores, in each Answered
 * field, either the decoded value or the word it failed with. It then adds the library's transfer
 * parameters, and the sensor fields of the device-control record when the library exposes one.
 * image_geometry and meta_lines derive grab sizes from these facts, preferring camera answers over
 * the record. format_info prints every field and says why an unknown one failed.
 */
#include "tools/qvr-clhs/camera_query.h"

#include <cstdio>

#include "common/qvr_error.h"
#include "common/qvr_telegram.h"
#include "tools/qvr-clhs/command_line.h"
#include "tools/qvr-clhs/error_text.h"

namespace qvr::clhs_tool {

namespace t = qvr::telegram;

namespace {

// The length field counts the checksum byte that the library drops, so exchange accepts lengths up
// to one more than this.
constexpr std::uint32_t kAnswerBuffer = 512;

// Sends a request built here and returns the answer when the camera answered
// well and long enough (`need` bytes without the checksum).
TelegramAnswer ask(ClhsApi& api, void* handle, t::Request request) {
    // The checksum the library writes lands in this temporary Request, which is discarded after
    // the call.
    return exchange(api, handle, request.span());
}

// need counts bytes from the start of the answer, so 12 covers a u32 read at offset 8. A nonzero
// word fails even when bytes arrived.
bool long_enough(const TelegramAnswer& a, std::size_t need) {
    return a.word == 0 && a.bytes.size() >= need;
}

// value stays empty, so known() is false and the printers show the failure word instead.
template <typename T> Answered<T> failed(const TelegramAnswer& a) {
    Answered<T> r;
    // A good answer that is too short for its fields counts as a wrong answer.
    r.word = a.word != 0 ? a.word : QVR_ERROR_DRIVER_DATAERROR;
    return r;
}

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    // The star takes digits as the minimum width: hex(0x1a, 4) gives "0x001a". Sixteen bytes hold
    // "0x", eight digits and the terminator.
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

template <typename T> std::string unknown(const Answered<T>& a) {
    // A firmware refusal is told apart from every other failure, which gets the general error
    // text.
    return is_firmware_not_supported(a.word) ? "not supported by the camera"
                                             : "unknown: " + error_text(a.word);
}

// Bit 1 is named before bit 0. Status 3 gives "0x00000003 (settings valid, default state)", and 0
// gives just "0x00000000".
std::string status_text(std::uint32_t status) {
    std::string names;
    if (status & 0x2)
        names += "settings valid";
    if (status & 0x1)
        names += std::string(names.empty() ? "" : ", ") + "default state";
    return hex(status, 8) + (names.empty() ? "" : " (" + names + ")");
}

} // namespace

TelegramAnswer exchange(ClhsApi& api, void* handle, std::span<std::uint8_t> request) {
    // The buffer starts zeroed, so when the library copies nothing, the first u16 stays 0 and
    // bytes stays empty.
    std::vector<std::uint8_t> answer(kAnswerBuffer, 0);
    TelegramAnswer result;
    result.word =
        api.Control_Command(handle, request.data(), static_cast<std::uint32_t>(request.size()),
                            answer.data(), kAnswerBuffer);
    // The library copies the answer without its checksum byte, cut to the
    // buffer; nothing at all when the checksum was wrong.
    const std::size_t length = t::get_u16(answer.data() + 2);
    // A nonzero first u16 shows that something was copied. The length must lie between kMinLength
    // and kAnswerBuffer + 1, and length - 1 bytes are kept: a length of 12 keeps 11 bytes.
    if (t::get_u16(answer.data()) != 0 && length >= t::kMinLength && length <= kAnswerBuffer + 1)
        result.bytes.assign(answer.begin(), answer.begin() + static_cast<long>(length - 1));
    return result;
}

CameraFacts query_camera(ClhsApi& api, void* handle, std::uint32_t number) {
    CameraFacts f;
    f.number = number;

    // Type, subtype and serial sit at offsets 4, 6 and 8, so the answer needs 12 bytes.
    auto a = ask(api, handle, t::Request(t::GET_CAMERA_TYPE, 5));
    if (long_enough(a, 12))
        f.type.value =
            CameraType{t::get_u16(&a.bytes[4]), t::get_u16(&a.bytes[6]), t::get_u32(&a.bytes[8])};
    else
        f.type = failed<CameraType>(a);

    a = ask(api, handle, t::Request(t::GET_CAMERA_DESCRIPTION, 5));
    // The whole answer, header included, is kept. description_text later picks the readable runs
    // out of it.
    if (long_enough(a, 4))
        f.description.value = a.bytes;
    else
        f.description = failed<std::vector<std::uint8_t>>(a);

    a = ask(api, handle, t::Request(t::GET_CAMERA_STATUS, 5));
    // The status word is read at offset 12, so the answer needs 16 bytes.
    if (long_enough(a, 16))
        f.status.value = t::get_u32(&a.bytes[12]);
    else
        f.status = failed<std::uint32_t>(a);

    a = ask(api, handle, t::Request(t::GET_ROI, 5));
    // The corners x0, y0, x1 and y1 are read as u16 at offsets 4 to 10.
    if (long_enough(a, 12))
        f.roi.value = Roi{t::get_u16(&a.bytes[4]), t::get_u16(&a.bytes[6]), t::get_u16(&a.bytes[8]),
                          t::get_u16(&a.bytes[10])};
    else
        f.roi = failed<Roi>(a);

    // The setup request sets the u16 at offset 4 to 1. The answer's u32 at offset 6 is the format
    // code.
    a = ask(api, handle, t::Request(t::GET_CAMERA_SETUP, 23).u16(4, 1));
    if (long_enough(a, 10)) {
        // The camera's pixel format setup as bits per pixel, read as the
        // library reads it after arming the camera.
        switch (t::get_u32(&a.bytes[6])) {
        // Two codes map to each bit count: 64 gives 12 bits, for example. Every other code, 0
        // included, gives 16.
        case 2:
        case 32:
            f.pixel_bits.value = 14;
            break;
        case 4:
        case 64:
            f.pixel_bits.value = 12;
            break;
        case 8:
        case 128:
            f.pixel_bits.value = 10;
            break;
        case 16:
            f.pixel_bits.value = 8;
            break;
        default:
            f.pixel_bits.value = 16;
        }
    } else {
        f.pixel_bits = failed<std::uint32_t>(a);
    }

    a = ask(api, handle, t::Request(t::GET_BIT_ALIGNMENT, 5));
    // Any nonzero u16 at offset 4 counts as LSB aligned.
    if (long_enough(a, 6))
        f.lsb_aligned.value = t::get_u16(&a.bytes[4]) != 0;
    else
        f.lsb_aligned = failed<bool>(a);

    a = ask(api, handle, t::Request(t::GET_TIMESTAMP_MODE, 5));
    if (long_enough(a, 6))
        f.timestamp_mode.value = t::get_u16(&a.bytes[4]);
    else
        f.timestamp_mode = failed<std::uint16_t>(a);

    a = ask(api, handle, t::Request(t::GET_METADATA_MODE, 5));
    // Mode sits at offset 4 and size at offset 8; bytes 6 and 7 are not read.
    if (long_enough(a, 10))
        f.metadata.value = MetadataMode{t::get_u16(&a.bytes[4]), t::get_u16(&a.bytes[8])};
    else
        f.metadata = failed<MetadataMode>(a);

    a = ask(api, handle, t::Request(t::GET_DOUBLE_IMAGE_MODE, 5));
    if (long_enough(a, 6))
        f.double_image.value = t::get_u16(&a.bytes[4]);
    else
        f.double_image = failed<std::uint16_t>(a);

    // These come from a library call, not a telegram. The two words (8 bytes) are kept only when
    // the call returns 0.
    std::uint32_t tp[2] = {0, 0};
    f.transfer.word = api.Get_Transfer_Parameters(handle, tp, sizeof tp);
    if (f.transfer.word == 0)
        f.transfer.value = TransferParameters{tp[0], tp[1]};

    // sensor stays empty when the library exposes no device-control block or the block has no
    // record for this number, and neither case is a failure.
    if (clhs::Cqvr_clhs_dc* dc = api.dc())
        if (const clhs::camera_struct* cam =
                dc->get_camera_from_qvrnumber(static_cast<int>(number)))
            f.sensor = std::array<std::uint32_t, 3>{cam->sensor_width, cam->sensor_height,
                                                    cam->bits_per_pixel};
    return f;
}

bool image_geometry(const CameraFacts& facts, std::uint32_t* width, std::uint32_t* height,
                    std::uint32_t* pixel_bits, std::string* error) {
    // Width and height come together from one source: the ROI only when both are positive, else
    // the record's sensor size. On a false return from the pixel-bits step, width and height may
    // already be written.
    if (facts.roi.known() && facts.roi.value->width() > 0 && facts.roi.value->height() > 0) {
        *width = facts.roi.value->width();
        *height = facts.roi.value->height();
    } else if (facts.sensor && (*facts.sensor)[0] > 0 && (*facts.sensor)[1] > 0) {
        *width = (*facts.sensor)[0];
        *height = (*facts.sensor)[1];
    } else {
        *error = "the image size is unknown: the camera answers no region of interest (" +
                 error_text(facts.roi.word) + ") and its record has no sensor size";
        return false;
    }
    if (facts.pixel_bits.known()) {
        *pixel_bits = *facts.pixel_bits.value;
    } else if (facts.sensor && (*facts.sensor)[2] >= 8 && (*facts.sensor)[2] <= 16) {
        *pixel_bits = (*facts.sensor)[2];
    } else {
        *error = "the bits per pixel are unknown: the camera answers no pixel format (" +
                 error_text(facts.pixel_bits.word) + ") and its record has none";
        return false;
    }
    return true;
}

std::uint32_t meta_lines(const CameraFacts& facts, std::uint32_t width) {
    // The width check also guards the division. With size 1000 and width 640, the result is (1000
    // + 639) / 640 = 2 lines.
    if (!facts.metadata.known() || facts.metadata.value->mode != 1 || width == 0)
        return 0;
    return (facts.metadata.value->size + width - 1) / width;
}

std::string description_text(std::span<const std::uint8_t> description) {
    std::string out;
    std::string run;
    // A run shorter than four characters is dropped. The bytes "AB", 0, "CAM-X", 0 give just
    // "CAM-X".
    auto flush = [&] {
        if (run.size() >= 4)
            out += (out.empty() ? "" : " / ") + run;
        run.clear();
    };
    for (std::uint8_t c : description) {
        if (c >= 0x20 && c < 0x7F)
            run += static_cast<char>(c);
        else
            flush();
    }
    // The final flush keeps a run that reaches the end without a closing non-printable byte.
    flush();
    return out;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four bytes hold two hex digits and the terminator.
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i > 0)
            out += ' ';
        out += buf;
    }
    return out;
}

std::string format_info(const CameraFacts& f) {
    std::string out = "camera " + std::to_string(f.number) + "\n";
    // Each label is left-justified to 13 columns after two spaces, so the texts line up; 24 bytes
    // hold that head.
    auto line = [&](const char* label, const std::string& text) {
        char head[24];
        std::snprintf(head, sizeof head, "  %-13s", label);
        out += head + text + "\n";
    };

    if (f.type.known())
        line("type", hex(f.type.value->type, 4) + ", subtype " + hex(f.type.value->subtype, 4) +
                         ", serial " + std::to_string(f.type.value->serial));
    else
        line("type", unknown(f.type));

    if (f.description.known()) {
        const auto& d = *f.description.value;
        const std::string text = description_text(d);
        line("description", text.empty() ? "(no text)" : text);
        // The raw bytes follow in rows of 16, each with its offset. Twenty bytes give rows at 0
        // (16 bytes) and 16 (4 bytes).
        for (std::size_t i = 0; i < d.size(); i += 16) {
            const std::size_t n = std::min<std::size_t>(16, d.size() - i);
            char offset[32];
            std::snprintf(offset, sizeof offset, "%3zu: ", i);
            line("", offset + hex_bytes(std::span(d).subspan(i, n)));
        }
    } else {
        line("description", unknown(f.description));
    }

    line("status", f.status.known() ? status_text(*f.status.value) : unknown(f.status));

    std::string image;
    if (f.roi.known()) {
        const Roi& r = *f.roi.value;
        image = std::to_string(r.width()) + " x " + std::to_string(r.height()) + " pixels from (" +
                std::to_string(r.x0) + ", " + std::to_string(r.y0) + ")";
    } else {
        image = "size " + unknown(f.roi);
    }
    image += ", " + (f.pixel_bits.known() ? std::to_string(*f.pixel_bits.value) + " bits per pixel"
                                          : "bits per pixel " + unknown(f.pixel_bits));
    // The alignment is left out when unknown rather than printed as a failure.
    if (f.lsb_aligned.known())
        image += std::string(", ") + (*f.lsb_aligned.value ? "LSB" : "MSB") + " aligned";
    line("image", image);

    // The sensor line appears only when a record was found, since it has no failure word to show.
    if (f.sensor)
        line("sensor", std::to_string((*f.sensor)[0]) + " x " + std::to_string((*f.sensor)[1]) +
                           ", " + std::to_string((*f.sensor)[2]) + " bits per pixel");

    std::string modes = "double image ";
    modes += f.double_image.known() ? (*f.double_image.value != 0 ? "on" : "off") : "unknown";
    modes += ", timestamp ";
    modes += f.timestamp_mode.known() ? std::to_string(*f.timestamp_mode.value) : "unknown";
    modes += ", metadata ";
    // Mode 0 prints "off". Any other mode prints its number with the size in bytes.
    if (f.metadata.known())
        modes += f.metadata.value->mode == 0
                     ? "off"
                     : "mode " + std::to_string(f.metadata.value->mode) + " (" +
                           std::to_string(f.metadata.value->size) + " bytes)";
    else
        modes += "unknown";
    line("modes", modes);

    if (f.transfer.known()) {
        // The name in parentheses is left out when data_format_name returns empty.
        const std::string name = data_format_name(f.transfer.value->data_format);
        line("transfer", "DataFormat " + hex(f.transfer.value->data_format, 3) +
                             (name.empty() ? "" : " (" + name + ")") + ", Transmit " +
                             hex(f.transfer.value->transmit, 8));
    } else {
        line("transfer", unknown(f.transfer));
    }
    return out;
}

} // namespace qvr::clhs_tool
