// Test helpers for the rig: a private temporary folder, a small rig file,
// and a rig server running on a thread of the test process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "sim/rig/rig.h"
#include "sim/rig/rig_file.h"
#include "sim/rig/server.h"
#include "tests/support/temp_folder.h"

namespace qvr::sim::testing {

using TempFolder = test_support::TempFolder;

/// Two cameras on jov_usb boards 0 and 1, an older-firmware camera on
/// jov_cl_ser board 2 and one on jov_gige board 0 with 12 listed devices.
inline const char* kTestRig = R"(
[rig]
time_scale = 0

[camera]
serial = 1001
name = first
type = 0x1340
subtype = 2
interface = jov_usb
board = 0
reboot_ms = 3000
switch_ms = 2000

[device]
name = fpga
devcode = 0x00010203
size = 0x10000
bootloader_only = yes
needs_validation = yes
version = V02.10
variant = 3

[device]
name = eeprom
devcode = 0x00010403
kind = eeprom
size = 0x800
version = V01.02
variant = 3

[camera]
serial = 1002
name = second
type = 0x1340
interface = jov_usb
board = 1

[device]
name = eeprom
devcode = 0x00010403
kind = eeprom
size = 0x800
version = V01.01

[camera]
serial = 1003
name = older
type = 0x1210
interface = jov_cl_ser
board = 2
older_firmware = yes

[device]
name = mcu
devcode = 0x00010303
size = 0x1000
version = V01.03

[camera]
serial = 1004
name = many
type = 0x1400
interface = 4
board = 0
)";

inline std::string rig_with_many_devices() {
    std::string text = kTestRig;
    for (int i = 0; i < 12; ++i)
        text += "\n[device]\nname = d" + std::to_string(i) + "\ndevcode = 0x" +
                std::to_string(10 + i) + "05\nkind = eeprom\nsize = 0x100\nversion = V01." +
                std::to_string(i) + "\n";
    return text;
}

inline RigConfig parse_test_rig(const std::string& text = rig_with_many_devices()) {
    RigFileResult r = parse_rig_text(text, "test.ini", "");
    EXPECT_TRUE(r.rig.has_value()) << r.error;
    return r.rig ? std::move(*r.rig) : RigConfig{};
}

/// A rig served from a thread of this process.
class ServedRig {
public:
    explicit ServedRig(const TempFolder& folder, double scale = 0.0,
                       const std::string& text = rig_with_many_devices(), bool keep_state = false)
        : socket_path(folder.file("rig.sock")) {
        rig = std::make_unique<Rig>(parse_test_rig(text), scale,
                                    keep_state ? folder.file("state") : std::string());
        if (keep_state)
            rig->load_state();
        server = std::make_unique<RigServer>(*rig);
        std::string error;
        EXPECT_TRUE(server->listen(socket_path, error)) << error;
        thread = std::thread([this] { server->run(); });
    }
    ~ServedRig() {
        server->stop();
        thread.join();
    }

    std::string socket_path;
    std::unique_ptr<Rig> rig;
    std::unique_ptr<RigServer> server;
    std::thread thread;
};

/// Polls `condition` every 5 ms until it holds or `limit_ms` passed.
template <typename F> bool eventually(F condition, std::uint32_t limit_ms = 10000) {
    const std::uint32_t start = platform::tick_count();
    while (!condition()) {
        if (platform::ticks_since(start) > limit_ms)
            return false;
        platform::sleep_ms(5);
    }
    return true;
}

} // namespace qvr::sim::testing
