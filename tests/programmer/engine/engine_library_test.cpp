// The programming engine over a real interface library entry (the recording
// library): what happens when a call into the library never comes back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/qvr_telegram.h"
#include "common/waits.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "programmer/engine/CCamUpdate_if.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/interface/CInterfaceDll.h"
#include "programmer/log/CProgrammerLog.h"
#include "tests/programmer/interface/recording_lib.h"
#include "tests/support/temp_folder.h"

namespace qvr {
namespace {

constexpr const char* kLib = "qvr_test_recif.dll";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The erase telegram of a flash device blocks inside the library. The run
// must end with the erase's time-out instead of waiting for it, leave the
// channel closed so nothing overlaps the stuck telegram, and the worker that
// is left inside the library must not touch the engine, the channel, the
// entry or the log once they are gone.
TEST(EngineOverLibrary, EraseThatNeverReturnsEndsTheRunAndClosesTheChannel) {
    platform::SharedLibrary lib = platform::SharedLibrary::load(kLib);
    ASSERT_TRUE(lib.valid());
    auto state = lib.function<Rec_State_t>("Rec_State");
    auto block = lib.function<Rec_Block_t>("Rec_Block");
    auto release = lib.function<Rec_Release_t>("Rec_Release");
    auto blocked = lib.function<Rec_Blocked_t>("Rec_Blocked");
    ASSERT_TRUE(state && block && release && blocked);
    RecState* rec = state();
    std::memset(rec, 0, sizeof *rec);

    // Whatever the engine does, the stuck call is let go after a while, so a
    // failing run ends instead of hanging the test.
    std::mutex watch_lock;
    std::condition_variable watch_done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(watch_lock);
        if (!watch_done.wait_for(lock, std::chrono::seconds(20), [&] { return finished; }))
            release();
    });
    auto stop_watchdog = [&] {
        {
            std::lock_guard<std::mutex> lock(watch_lock);
            finished = true;
        }
        watch_done.notify_all();
        watchdog.join();
    };

    test_support::TempFolder folder("qvr-erase-stuck");
    CProgrammerLog log(folder.file("prog.log"));
    log.SetLogBits(kLogError | kLogInfo | kLogDetail);
    ScaledWaits waits(0.01);

    auto entry = std::make_unique<CInterfaceDll>(kLib, "stuck");
    ASSERT_TRUE(entry->IsLoaded());
    ASSERT_EQ(entry->Open(), QVR_NOERROR);
    auto channel = std::make_unique<CCamUpdate_if>(entry.get());
    auto engine = std::make_unique<CProgrammer>();
    CamDevDesc d;
    std::strcpy(d.name, "flash");
    d.DevCode = 0x01340203;
    d.erase_time = 1;
    d.UpdateFlags = UPDATE_FLAG_FLASH | UPDATE_FLAG_ERASE;
    d.end_addr = 0xFF;
    ASSERT_EQ(engine->SetDeviceTable(&d, 1), QVR_NOERROR);
    ASSERT_EQ(engine->AllocDeviceBuffer(0, 256), QVR_NOERROR);
    engine->SetDataLength(0, 256);
    engine->SetWaits(waits);
    engine->SetLog(&log);
    engine->SetCamera(channel.get());
    engine->SetDeviceTasks(0, TASK_PROGRAM);

    block(telegram::ERASEFLASH);
    const int calls_before = rec->ncalls;
    EXPECT_EQ(engine->RunDeviceTasks(), QVR_PROG_TIMEOUT);
    // The erase telegram is still inside the library, and nothing was sent
    // after it: no close, no write, no reboot.
    EXPECT_EQ(blocked(1, 0), 1);
    int telegrams = 0;
    for (int i = calls_before; i < rec->ncalls && i < 128; ++i)
        telegrams += std::strcmp(rec->calls[i].fn, "Control_Command") == 0;
    EXPECT_EQ(telegrams, 2) << "open and erase only";
    EXPECT_EQ(telegram::get_u16(rec->last_request), telegram::ERASEFLASH);

    // Later commands and reconnects fail at once without reaching the library.
    std::uint8_t answer[32];
    const telegram::Request req(telegram::GET_CAMERA_TYPE, 5);
    EXPECT_EQ(channel->SendCommand(req.data(), 5, answer, 23, 200), QVR_ERROR_PROG_CHANNEL_CLOSED);
    EXPECT_EQ(channel->Reconnect(), QVR_ERROR_PROG_CHANNEL_CLOSED);
    EXPECT_EQ(telegram::get_u16(rec->last_request), telegram::ERASEFLASH);

    // Everything goes while the worker is still inside the library; the
    // entry neither closes the camera under the stuck call nor unloads the
    // library it will return into.
    const int loads = platform::library_load_count(lib.handle());
    engine.reset();
    channel.reset();
    entry.reset();
    EXPECT_EQ(platform::library_load_count(lib.handle()), loads);
    for (int i = calls_before; i < rec->ncalls && i < 128; ++i)
        EXPECT_STRNE(rec->calls[i].fn, "Close_Cam");

    release();
    EXPECT_EQ(blocked(0, 10000), 0);
    stop_watchdog();
    // The worker's way back out of the library is short; give it ample time
    // before the log is closed (a worker touching freed objects shows under
    // the address sanitizer).
    platform::sleep_ms(300);
    log.Close();
    const std::string text = ReadFile(folder.file("prog.log"));
    EXPECT_NE(text.find("CallErase Call EraseFlash timeout 1000"), std::string::npos) << text;
    EXPECT_EQ(text.find("ThreadFuncErase before return"), std::string::npos) << text;
}

} // namespace
} // namespace qvr
