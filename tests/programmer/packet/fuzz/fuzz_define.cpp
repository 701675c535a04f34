// Fuzz target of the packet define file reader.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "programmer/packet/CProgrammerPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = qvr::fuzz::input_file(data, size, ".def");
    qvr::CProgrammerPacket p;
    qvr::FHext fh;
    qvr::IF_FHext iff;
    p.ReadPacketDefineFile(path.c_str(), &fh, &iff);
    return 0;
}
