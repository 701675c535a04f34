// Fuzz target of one image reader, chosen by QVR_FUZZ_EXTENSION at build
// time: the size step, the reader into a buffer of that size, and the load
// into a device buffer as LoadImageFile does it (with a trailer device).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "programmer/packet/CImageFile.h"
#include "programmer/packet/CProgrammerPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = qvr::fuzz::input_file(data, size, QVR_FUZZ_EXTENSION);
    qvr::CImageFile image;
    std::uint32_t need = 0;
    if (image.GetImageFileSize(path, &need) == 0 && need <= (1u << 24)) {
        std::vector<std::uint8_t> buffer(need, 0xFF);
        image.ReadImageFile(path, buffer.data(), need);
    }
    qvr::CProgrammerPacket p;
    qvr::CamDevDesc devices[2];
    devices[0].end_addr = 0xFFFFF;
    devices[1].end_addr = 0xF7FFF;
    devices[1].UpdateFlags = qvr::UPDATE_FLAG_TRAILER;
    p.SetDeviceTable(devices, 2);
    // The writer runs on small images only: a trailer image is 1 MiB, whose
    // text form would slow the fuzzer down for nothing new.
    if (p.LoadImageFile(0, path.c_str()) == 0 && p.GetDataLength(0) <= 0x10000)
        p.SaveImageFile(0, (path + ".out" QVR_FUZZ_EXTENSION).c_str());
    p.LoadImageFile(1, path.c_str());
    return 0;
}
