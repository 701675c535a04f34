// qvr-clhs-dc: runs the library's discovery of grabbers and cameras, as the
// master process does before it opens a camera, and prints the shared
// device-control block.
//
//   qvr-clhs-dc [--no-config] [--general BITS] [--assign CAMERA]...
//
// --no-config stops after camera discovery and the configuration choice (no
// configuration is written to the cameras). --general sets the option word
// (decimal or 0x hex). Discovery runs only in the block's master: while
// another process holds the block, the tool attaches as a slave and prints
// the block as that master left it. --assign attaches this process to the
// ports of a camera record (as opening the camera does), prints
// "assign camera N: 0x%08x" and releases them again before the tool ends.
// --out FILE writes the text to FILE instead of standard output.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clhs/discovery/Cclhs_shmem.h"
#include "clhs/discovery/dc_dump.h"
#include "common/number.h"
#include "platform/file.h"

int main(int argc, char** argv) {
    using namespace qvr;
    using namespace qvr::clhs;
    bool configure = true;
    std::uint32_t general = 0;
    std::vector<int> assign;
    std::string out_file;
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
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_file = argv[++i];
        } else if (std::strcmp(argv[i], "--assign") == 0 && i + 1 < argc) {
            const auto v = qvr::parse_uint(argv[++i], 10, MAX_CAMERA_NUM - 1);
            if (!v) {
                std::fprintf(stderr, "qvr-clhs-dc: --assign needs a camera record 0 to 63\n");
                return 2;
            }
            assign.push_back(static_cast<int>(*v));
        } else {
            std::fprintf(stderr, "usage: qvr-clhs-dc [--no-config] [--general BITS] [--assign "
                                 "CAMERA]... [--out FILE]\n");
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
    std::string text = dc.is_master() != 0 ? "role master\n" : "role slave\n";
    text += describe_dc_block(*dc.block());
    for (int camera : assign) {
        const ErrorWord a = dc.assign_camera_ports(camera);
        char line[64];
        std::snprintf(line, sizeof line, "assign camera %d: 0x%08x\n", camera, a);
        text += line;
        const camera_struct& c = dc.block()->camera[camera];
        std::vector<grabber_port_pair> pairs;
        for (const grabber_port_pair& pair : c.grabber_port_assign)
            if (pair.grabber >= 0 && pair.port >= 0)
                pairs.push_back(pair);
        if (a == QVR_NOERROR)
            dc.release_camera_ports(static_cast<int>(pairs.size()), pairs.data());
    }
    char line[32];
    std::snprintf(line, sizeof line, "result 0x%08x\n", err);
    text += line;
    dc.close();
    if (out_file.empty()) {
        std::fputs(text.c_str(), stdout);
    } else if (!qvr::platform::write_file_atomic(out_file, text)) {
        std::fprintf(stderr, "qvr-clhs-dc: cannot write %s\n", out_file.c_str());
        return 1;
    }
    return err == QVR_NOERROR ? 0 : 1;
}
