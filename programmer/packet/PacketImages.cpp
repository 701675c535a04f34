// Loading device buffers from image files and saving them back.
#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/CImageFile.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/byte_sum.h"
#include "programmer/packet/packet_io.h"

namespace qvr {

using namespace packet;

namespace {

/// Largest buffer an Intel HEX file may ask for when the device does not
/// say how large it is: its size comes from addresses in the file, not
/// from the file's length.
constexpr std::uint64_t kMaxAddressedImage = 256u * 1024u * 1024u;

std::string path_of(const char16_t* p) {
    return p ? platform::utf16_to_utf8(std::u16string_view(p)) : std::string();
}

} // namespace

std::uint64_t CProgrammerPacket::ImageSizeLimit(std::uint32_t device) const {
    const CamDevDesc* d = GetDeviceDesc(device);
    if (d && d->end_addr != kUnset32)
        return static_cast<std::uint64_t>(d->end_addr) + 1;
    return kMaxAddressedImage;
}

ErrorWord CProgrammerPacket::LoadImageFile(std::uint32_t device, const char16_t* path) {
    return LoadImageFile(device, path_of(path).c_str());
}

ErrorWord CProgrammerPacket::LoadImageFile(std::uint32_t device, const char* path_in) {
    if (device >= kMaxDevices)
        return QVR_PROG_WRONGVALUE;
    const std::string path = path_in ? path_in : "";
    image_problem.clear();
    FileSource src(path);
    if (!src.valid())
        return QVR_PROG_FILE_OPEN;
    DeviceVersion version; // time fields from the file also without a version in its name
    const bool named = CImageFile::GetImageFileVersion(path, &version);
    return LoadImageBytes(device, src, path, version, named);
}

ErrorWord CProgrammerPacket::LoadImageFile(std::uint32_t device, ByteSource& src,
                                           const std::string& name) {
    if (device >= kMaxDevices)
        return QVR_PROG_WRONGVALUE;
    image_problem.clear();
    DeviceVersion version;
    const bool named = CImageFile::VersionFromName(name, &version);
    return LoadImageBytes(device, src, name, version, named);
}

ErrorWord CProgrammerPacket::LoadImageBytes(std::uint32_t device, ByteSource& src,
                                            const std::string& path, const DeviceVersion& version,
                                            bool named) {
    const std::string ext = CImageFile::Extension(path);
    CImageFile image;
    std::uint32_t size = 0;
    if (const ErrorWord err = image.GetImageSize(src, ext, &size)) {
        image_problem = image.Problem();
        return err;
    }
    // An Intel HEX image is as large as its highest address: a tiny file can
    // name a huge one, so it must fit the device it is meant for.
    if (ext == ".hex" && size > ImageSizeLimit(device)) {
        Log(kLogError, "LoadImageFile %s: data up to 0x%x beyond the device", path.c_str(), size);
        return QVR_PROG_FILE_FORMAT;
    }
    const CamDevDesc* d = GetDeviceDesc(device);
    const bool trailer = d && (d->UpdateFlags & UPDATE_FLAG_TRAILER);
    std::uint32_t alloc = size;
    if (trailer) {
        // The trailer is written at fixed positions, which the buffer must hold.
        alloc = std::max<std::uint32_t>(alloc, kTrailerSumPos + 4);
        if (d->end_addr < 0xFFFFFF00u)
            alloc = std::max<std::uint32_t>(alloc, d->end_addr + 1);
    }
    if (const ErrorWord err = AllocDeviceBuffer(device, alloc))
        return err;
    DeviceBuffer& b = device_buffers[device];
    if (const ErrorWord err = image.ReadImage(src, ext, version, b.data.get(), b.size)) {
        image_problem = image.Problem();
        if (!image_problem.empty())
            Log(kLogError, "LoadImageFile %s: %s", path.c_str(), image_problem.c_str());
        return err;
    }

    b.buffer_version = named ? version : DeviceVersion{};
    b.data_length = std::min(image.HighestPosition() + 1, b.size);
    b.loaded = true;

    if (trailer) {
        b.data_length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{d->end_addr} + 1, b.size));
        if (b.data_length < b.size)
            std::memset(b.data.get() + b.data_length, 0xFF, b.size - b.data_length);
        encode(b.buffer_version, std::span<std::uint8_t, kDeviceVersionSize>(
                                     b.data.get() + kTrailerVersionPos, kDeviceVersionSize));
        const std::uint32_t from = std::min(d->start_addr, kTrailerSumEnd);
        const std::uint32_t sum =
            add_bytes(0, std::span<const std::uint8_t>(b.data.get() + from, kTrailerSumEnd - from));
        put_u32(b.data.get() + kTrailerSumPos, sum);
    }
    return QVR_NOERROR;
}

ErrorWord CProgrammerPacket::SaveImageFile(std::uint32_t device, const char16_t* path) {
    return SaveImageFile(device, path_of(path).c_str());
}

ErrorWord CProgrammerPacket::SaveImageFile(std::uint32_t device, const char* path_in) {
    const CamDevDesc* d = GetDeviceDesc(device);
    if (!d || device >= kMaxDevices || !device_buffers[device].data)
        return QVR_PROG_WRONGVALUE;
    const DeviceBuffer& b = device_buffers[device];
    CImageFile image;
    image.SetEntryAddress(d->addr_offset);
    return image.WriteImageFile(path_in ? path_in : "", b.data.get(), b.size, d->start_addr,
                                b.data_length);
}

} // namespace qvr
