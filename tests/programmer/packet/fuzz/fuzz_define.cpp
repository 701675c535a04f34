// Fuzz target of the packet define file reader.
#include <cstddef>
#include <cstdint>

#include "programmer/packet/CProgrammerPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvr::packet::SpanSource src({data, size});
    qvr::CProgrammerPacket p;
    qvr::FHext fh;
    qvr::IF_FHext iff;
    p.ReadPacketDefine(src, &fh, &iff);
    return 0;
}
