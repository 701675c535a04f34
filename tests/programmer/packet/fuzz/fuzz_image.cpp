// Fuzz target of one image reader, chosen by QVR_FUZZ_EXTENSION at build
// time: the size step, the reader into a buffer of that size, and the load
// into a device buffer as LoadImageFile does it (with a trailer device). The
// Intel HEX readers are also held against the line-by-line reference: any
// difference in result, positions or bytes stops the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "programmer/packet/CImageFile.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "programmer/packet/intel_hex.h"

namespace {

void compare_with_reference(const std::uint8_t* data, std::size_t size) {
    using namespace qvr::packet;
    SpanSource a({data, size});
    SpanSource b({data, size});
    std::uint64_t fast_size = 0, ref_size = 0;
    HexState fs, rs;
    if (hex_image_size(a, &fast_size, &fs) != hex_image_size_reference(b, &ref_size, &rs) ||
        fast_size != ref_size)
        std::abort();
    constexpr std::uint32_t kBuffer = 0x11000;
    std::vector<std::uint8_t> fast(kBuffer, 0xEE), ref(kBuffer, 0xEE);
    SpanSource c({data, size});
    SpanSource d({data, size});
    HexState f2, r2;
    if (hex_read(c, fast.data(), kBuffer, &f2) != hex_read_reference(d, ref.data(), kBuffer, &r2) ||
        fast != ref || f2.lowest != r2.lowest || f2.highest != r2.highest ||
        f2.entry_address != r2.entry_address || f2.problem != r2.problem)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = std::string("image_3_V01.02") + QVR_FUZZ_EXTENSION;
    const std::string ext = QVR_FUZZ_EXTENSION;
    if (ext == ".hex" || ext == ".eep")
        compare_with_reference(data, size);
    qvr::packet::SpanSource src({data, size});
    qvr::CImageFile image;
    std::uint32_t need = 0;
    if (image.GetImageSize(src, ext, &need) == 0 && need <= (1u << 24)) {
        std::vector<std::uint8_t> buffer(need, 0xFF);
        qvr::DeviceVersion version;
        qvr::CImageFile::VersionFromName(name, &version);
        image.ReadImage(src, ext, version, buffer.data(), need);
    }
    qvr::CProgrammerPacket p;
    qvr::CamDevDesc devices[2];
    devices[0].end_addr = 0xFFFFF;
    devices[1].end_addr = 0xF7FFF;
    devices[1].UpdateFlags = qvr::UPDATE_FLAG_TRAILER;
    p.SetDeviceTable(devices, 2);
    p.LoadImageFile(0, src, name);
    p.LoadImageFile(1, src, name);
    return 0;
}
