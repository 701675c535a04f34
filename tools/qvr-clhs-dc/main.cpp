// qvr-clhs-dc: runs the library's discovery of grabbers and cameras, as the
// master process does before it opens a camera, and prints the shared
// device-control block.
//
//   qvr-clhs-dc [--no-config] [--general BITS]
//
// --no-config stops after camera discovery and the configuration choice (no
// configuration is written to the cameras). --general sets the option word
// (decimal or 0x hex). The process must be the block's master: another
// process holding the block makes the tool print that block as it is.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "clhs/discovery/Cclhs_shmem.h"
#include "clhs/discovery/dc_dump.h"
#include "common/number.h"

int main(int argc, char** argv) {
    using namespace qvr;
    using namespace qvr::clhs;
    bool configure = true;
    std::uint32_t general = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-config") == 0) {
            configure = false;
        } else if (std::strcmp(argv[i], "--general") == 0 && i + 1 < argc) {
            const auto v = qvr::parse_uint(argv[++i], 0, 0xFFFFFFFFu);
            if (!v) {
                std::fprintf(stderr, "qvr-clhs-dc: --general needs a 32-bit number\n");
                return 2;
            }
            general = static_cast<std::uint32_t>(*v);
        } else {
            std::fprintf(stderr, "usage: qvr-clhs-dc [--no-config] [--general BITS]\n");
            return 2;
        }
    }
    std::atomic<std::uint32_t> bits{general};
    Cclhs_shmem dc(bits);
    ErrorWord err = dc.open();
    if (err != QVR_NOERROR) {
        std::fprintf(stderr, "qvr-clhs-dc: open failed 0x%08x\n", err);
        return 1;
    }
    if (dc.is_master() != 0) {
        err = dc.find_clhs_grabber();
        if (err == QVR_NOERROR)
            err = dc.find_clhs_camera();
        if (err == QVR_NOERROR)
            err = dc.config_autoselect();
        if (err == QVR_NOERROR && configure)
            err = dc.config_clhs_camera();
    }
    std::fputs(describe_dc_block(*dc.block()).c_str(), stdout);
    std::printf("result 0x%08x\n", err);
    dc.close();
    return err == QVR_NOERROR ? 0 : 1;
}
