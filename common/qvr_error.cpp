#include "common/qvr_error.h"

namespace qvr {

int programmer_message_class(ErrorWord w) {
    if (matches_layer_and_code(w, 0x80002006u))
        return 6000; // cannot open camera interface
    if (matches_layer_and_code(w, 0x80004011u))
        return 6013; // camera version check
    const ErrorWord c = common_layer_and_code(w);
    if (c >= 0xA0004018u && c <= 0xA000401Au)
        return 6012; // file read/write
    if (c == 0xA000401Eu)
        return 6014; // file version
    if (c == 0xA000401Cu)
        return 6015; // file checksum
    if (c == 0xA000401Bu)
        return 6016; // file format
    return 6001;     // wrong camera connected
}

} // namespace qvr
