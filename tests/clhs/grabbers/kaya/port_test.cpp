// A KAYA port: the link wait with its poll counts, register access with and
// without a camera handle (byte order, short reads, error words, the command
// window), the laser, trigger pulse messages, and the vendor-call faults of
// these operations.
#include "tests/clhs/grabbers/kaya/kaya_fixture.h"

#include "common/qvr_telegram.h"

#include <functional>

namespace qvr::test {
namespace {

using namespace qvr::clhs;
using namespace qvr::kaya;

// A made-up clock that moves the link of kaya0:0 to the next state of a
// script at every pause: the n-th link reading sees state n.
class LinkScript final : public Waits {
public:
    // The first state is applied on construction, so the reading taken before any pause already
    // sees readings[0].
    LinkScript(sim::Rig& rig, std::vector<bool> ups) : rig_(rig), ups_(std::move(ups)) { apply(); }
    // Each pause adds the whole requested time to the clock and moves the script one step,
    // switching the link through the rig's control channel before the waiting code reads it again.
    void pause_ms(std::uint32_t ms) override {
        now_ += ms;
        ++step_;
        apply();
    }
    // Limits pass through unchanged, so the wait's own timeout decides how many pauses it takes on
    // this clock.
    std::uint32_t limit_ms(std::uint32_t ms) const override { return ms; }
    std::uint32_t tick_ms() const override { return now_; }

private:
    // Past the end of the script the last state holds, so {D} keeps the link down for every later
    // reading; the control reply is not checked.
    void apply() {
        const bool up = step_ < ups_.size() ? ups_[step_] : ups_.back();
        std::string message;
        rig_.control(up ? "link up kaya0:0" : "link down kaya0:0", message);
    }
    sim::Rig& rig_;
    std::vector<bool> ups_;
    std::atomic<std::uint32_t> now_{0};
    std::size_t step_ = 0;
};

// Every test here starts from the default rig: camera 9101 with four ports cabled to kaya0 ports 0
// to 3, mono12p at 64 by 32, time scale 0.
class KayaPort : public KayaTest {
protected:
    void SetUp() override { start_rig(kaya_rig({CameraSpec{}})); }
};

TEST_F(KayaPort, LinkWaitPollsAndResults) {
    constexpr bool U = true, D = false;
    struct Case {
        const char* what;
        std::vector<bool> readings;
        ErrorWord result;
        int l1_polls, l2_polls;
        const char* line; // the closing log line
    };
    // KAYA polls every 200 ms with at most five readings a phase; L1 ends early on three connected
    // readings in a row, L2 on one. "flapping, then up" goes U, D (count back to zero), U, U, U,
    // so the third in a row is reading five, then one L2 reading. "never up" and "flapping, then
    // down" fail because L1's last reading is down; "up at the end of L1" passes L1 on its final U
    // but fails L2 after five down readings.
    const Case cases[] = {
        {"up at once", {U}, QVR_NOERROR, 3, 1, "L1 connected break after 600ms"},
        {"never up", {D}, QVR_ERROR_DRIVER_NOTINIT, 5, 0, "LinkState disconnected after 1000ms"},
        {"flapping, then up", {U, D, U, U, U}, QVR_NOERROR, 5, 1, "L2 connected break after 200ms"},
        {"flapping, then down",
         {U, U, D, D, D},
         QVR_ERROR_DRIVER_NOTINIT,
         5,
         0,
         "LinkState disconnected after 1000ms"},
        {"up at the end of L1, down in L2",
         {D, D, D, D, U, D},
         QVR_ERROR_DRIVER_NOTINIT,
         5,
         5,
         "LinkState != connected after 1000ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new script and grabber for each case, so every case's link starts at its own first
        // reading and its clock at zero.
        LinkScript script(*rig->rig, c.readings);
        Ckaya_grabber g(0, &lib, {}, script);
        g.set_log(&log.log());
        ASSERT_EQ(g.Open(0, 4), QVR_NOERROR);
        // Only lines the wait itself writes are counted: the totals are taken before it and
        // subtracted after.
        const int l1 = log.count("port[0.0] L1 LinkState");
        const int l2 = log.count("port[0.0] L2 LinkState");
        EXPECT_EQ(g.Wait_Port_Connection(0), c.result);
        EXPECT_EQ(log.count("port[0.0] L1 LinkState") - l1, c.l1_polls);
        EXPECT_EQ(log.count("port[0.0] L2 LinkState") - l2, c.l2_polls);
        EXPECT_TRUE(log.has(c.line));
        // Each case closes board 0 before the next case opens it with a new grabber.
        ASSERT_EQ(g.Close(), QVR_NOERROR);
    }
}

TEST_F(KayaPort, ALinkThatKeepsTrainingCountsAsConnected) {
    // Time scale 1: a link that comes back trains for an hour.
    start_rig(
        kaya_rig({CameraSpec{9101, "kaya0", 0, 4, "mono12p", 64, 32, "link_up_ms = 3600000\n"}}, {},
                 1.0),
        1.0);
    // Taking the link down and up again is what starts the hour-long training.
    control("link down kaya0:0");
    control("link up kaya0:0");
    Ckaya_grabber& g = make_grabber();
    ASSERT_EQ(g.Open(0, 4), QVR_NOERROR);
    EXPECT_EQ(g.Wait_Port_Connection(0), QVR_NOERROR);
    // Five readings in each phase and none of them connected: the poll cap ends both phases, yet
    // connecting is not a failure and LinkState_Connected reports 1.
    EXPECT_EQ(log.count("L1 LinkState: PORT_CONNECTING"), 5);
    EXPECT_EQ(log.count("L2 LinkState: PORT_CONNECTING"), 5);
    EXPECT_EQ(g.LinkState_Connected(0), 1);
    std::int32_t v = 0;
    // The link counts as connected but the camera behind it is still unreachable, so a register
    // read gives device-not-available.
    EXPECT_EQ(g.port(0)->read_mem_dword(0x10004, &v), QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE);
}

TEST_F(KayaPort, RegistersAreBigEndian) {
    Ckaya_grabber& g = open_board(0);
    CCLHS_grabber_port* p1 = g.port(1);
    std::uint8_t raw[8] = {};
    std::uint32_t n = 4;
    // The register at 0x10004 holds 1 and comes back most significant byte first: 0, 0, 0, 1.
    ASSERT_EQ(p1->read_mem(0x10004, &n, raw), QVR_NOERROR);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(p1->port_id, 1); // read when the link came up
    std::int32_t ports = 0;
    ASSERT_EQ(p1->read_mem_dword(0x10008, &ports), QVR_NOERROR);
    EXPECT_EQ(ports, 4);
    // Written through port 0 and read through port 1, both of which reach the same camera
    // register: 0x00020005 comes back as bytes 0, 2, 0, 5.
    ASSERT_EQ(g.port(0)->write_mem_dword(0x10000, 0x00020005), QVR_NOERROR);
    n = 4;
    ASSERT_EQ(p1->read_mem(0x10000, &n, raw), QVR_NOERROR);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 4), (std::vector<std::uint8_t>{0, 2, 0, 5}));
    n = 8;
    ASSERT_EQ(p1->read_mem(0x1001C, &n, raw), QVR_NOERROR);
    // expected folds all eight raw bytes big-endian, so read_mem_uint64 must build the same 64-bit
    // value from the same register.
    std::uint64_t entry = 0, expected = 0;
    for (std::uint8_t b : raw) {
        expected = expected << 8 | b;
    }
    ASSERT_EQ(p1->read_mem_uint64(0x1001C, &entry), QVR_NOERROR);
    EXPECT_EQ(entry, expected);
    EXPECT_EQ(entry & 7, 3u); // four ports
}

TEST_F(KayaPort, AccessGoesThroughTheCameraHandleOnceThereIsOne) {
    Ckaya_grabber& g = open_board(0);
    // Port blocks fail from now on; the camera handle's register calls do not.
    control("callfault kaya0 KYFG_ReadPortBlock rc=0x3006 times=0");
    std::int32_t v = 0;
    // With no camera handle yet, port 0 reads through port blocks and the injected 0x3006 comes
    // back as an I/O failure.
    EXPECT_EQ(g.port(0)->read_mem_dword(0x10004, &v), QVR_ERROR_DRIVER_IOFAILURE);
    set_up_camera(g, 0, {0, 1, 2, 3}, true);
    // Merging ports 0 to 3 gives a camera handle to port 0 only; port 0 then reads through it past
    // the failing port blocks, while port 1 still uses them and fails until the fault is cleared.
    ASSERT_NE(g.kaya_port(0)->camera_handle(), 0);
    EXPECT_EQ(g.kaya_port(1)->camera_handle(), 0);
    EXPECT_EQ(g.port(0)->read_mem_dword(0x10004, &v), QVR_NOERROR);
    EXPECT_EQ(g.port(1)->read_mem_dword(0x10004, &v), QVR_ERROR_DRIVER_IOFAILURE);
    control("callfault clear");
    EXPECT_EQ(g.port(1)->read_mem_dword(0x10004, &v), QVR_NOERROR);
    EXPECT_EQ(v, 1);
}

TEST_F(KayaPort, AccessErrors) {
    Ckaya_grabber& g = open_board(0);
    // A merged camera, so port 0 in the cases uses the camera handle and port 1 the port blocks.
    set_up_camera(g, 0, {0, 1, 2, 3}, true);
    std::string message;
    struct Case {
        const char* what;
        std::function<void()> arm;
        int port;
        std::uint64_t address;
        std::uint32_t length;
        ErrorWord expected;
    };
    // Status 0x3107 and a downed link give device-not-available on either path; other failures,
    // including a 600-byte request cut to a 512-byte transfer, give an I/O failure.
    const Case cases[] = {
        {"longer than one transfer", [] {}, 0, 0x0, 600, QVR_ERROR_DRIVER_IOFAILURE},
        {"no such register", [] {}, 0, 0x20000, 4, QVR_ERROR_DRIVER_IOFAILURE},
        {"register fault", [&] { rig->rig->fault(9101, "regfail addr=0x10008", message); }, 0,
         0x10008, 4, QVR_ERROR_DRIVER_IOFAILURE},
        {"camera unreachable (runtime status 0x3107)",
         [&] { control("callfault kaya0 KYFG_CameraReadReg rc=0x3107"); }, 0, 0x10008, 4,
         QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE},
        {"other runtime status", [&] { control("callfault kaya0 KYFG_ReadPortBlock rc=0x3005"); },
         1, 0x10008, 4, QVR_ERROR_DRIVER_IOFAILURE},
        {"link down, camera handle", [&] { control("link down kaya0:0"); }, 0, 0x10008, 4,
         QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE},
        {"link down, port block", [&] { control("link down kaya0:1"); }, 1, 0x10008, 4,
         QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arm();
        // The buffer starts as 0xAB, so the zero count below proves a failed read clears every
        // requested byte.
        std::vector<std::uint8_t> buffer(c.length, 0xAB);
        std::uint32_t n = c.length;
        EXPECT_EQ(g.port(c.port)->read_mem(c.address, &n, buffer.data()), c.expected);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), static_cast<long>(c.length));
        // Usable again once the cause is gone.
        control("link up kaya0:" + std::to_string(c.port));
        std::int32_t ports = 0;
        EXPECT_EQ(g.port(c.port)->read_mem_dword(0x10008, &ports), QVR_NOERROR);
        EXPECT_EQ(ports, 4);
    }
    EXPECT_TRUE(log.has("wrong length requested 600 received 512"));
}

TEST_F(KayaPort, CommandWindowReadsWholeAndFromAnOffset) {
    Ckaya_grabber& g = open_board(0);
    set_up_camera(g, 0, {0, 1, 2, 3}, true);
    // Each path writes a sealed 5-byte GET_CAMERA_TYPE request into the command window at 0x40000,
    // then reads the answer back from the same address.
    for (CCLHS_grabber_port* p : {g.port(0), g.port(1)}) { // camera handle and port block
        std::uint8_t request[5] = {};
        telegram::put_u16(request, telegram::GET_CAMERA_TYPE);
        telegram::put_u16(request + 2, 5);
        ASSERT_TRUE(telegram::seal(request));
        ASSERT_EQ(p->write_mem(0x40000, 5, request), QVR_NOERROR);
        std::uint8_t answer[40] = {};
        std::uint32_t n = 40;
        ASSERT_EQ(p->read_mem(0x40000, &n, answer), QVR_NOERROR);
        EXPECT_EQ(n, 40u);
        // The answer echoes the command with kAnswerGood set, gives its own length in the second
        // word, and ends with the checksum of the bytes before it.
        EXPECT_EQ(telegram::get_u16(answer), telegram::GET_CAMERA_TYPE | telegram::kAnswerGood);
        EXPECT_EQ(telegram::get_u16(answer + 2), telegram::kAnswerCameraType);
        EXPECT_EQ(telegram::checksum({answer, telegram::kAnswerCameraType - 1}),
                  answer[telegram::kAnswerCameraType - 1]);
        std::uint8_t tail[20] = {};
        n = 20;
        // Reading from 20 bytes into the window must give the same bytes as the second half of the
        // whole read.
        ASSERT_EQ(p->read_mem(0x40000 + 20, &n, tail), QVR_NOERROR);
        EXPECT_EQ(std::vector<std::uint8_t>(tail, tail + 20),
                  std::vector<std::uint8_t>(answer + 20, answer + 40));
    }
}

TEST_F(KayaPort, LaserSwitchesTheLink) {
    Ckaya_grabber& g = open_board(0);
    Ckaya_grabber_port* p = g.kaya_port(2);
    // Switching port 2's laser off drops its link alone; port 1 stays connected.
    ASSERT_EQ(p->laser_off(), QVR_NOERROR);
    EXPECT_EQ(p->LinkState_Connected(), 0);
    EXPECT_EQ(g.LinkState_Connected(1), 1); // only that port
    ASSERT_EQ(p->laser_on(), QVR_NOERROR);
    EXPECT_EQ(p->LinkState_Connected(), 1);
    // With the grabber register write refused, laser_off still returns no error and the link stays
    // up; only the log line shows the failure.
    control("callfault kaya0 KYFG_GrabberWriteReg rc=0x3002");
    EXPECT_EQ(p->laser_off(), QVR_NOERROR); // the result is the mutex release's
    EXPECT_TRUE(log.has("select_adr failed"));
    EXPECT_EQ(p->LinkState_Connected(), 1);
}

// The pulse message values of selector `s` on the board.
struct Pulse {
    // The four enum values as text plus the link mask; the defaulted comparison lets EXPECT_EQ
    // compare whole messages.
    std::string enable, activation, source, mode;
    std::int64_t mask = 0;
    bool operator==(const Pulse&) const = default;
};

// The selector is set first because every later read answers for the message it selects. A text
// read whose call fails leaves the zeroed buffer, so it comes back empty.
Pulse pulse(Ckaya_lib& lib, FGHANDLE h, int s) {
    EXPECT_EQ(lib.KYFG_SetGrabberValueInt(h, "PulseMessageSelector", s), FGSTATUS_OK);
    const auto text = [&](const char* name) {
        char t[32] = {};
        std::uint32_t n = sizeof t;
        lib.KYFG_GetGrabberValueStringCopy(h, name, t, &n);
        return std::string(t);
    };
    Pulse p{text("PulseMessageEnable"), text("PulseMessageActivation"), text("PulseMessageSource"),
            text("PulseMessagePulseMode")};
    lib.KYFG_GetGrabberValue(h, "PulseMessageLinkMaskEnable", &p.mask);
    return p;
}

// Each port drives selectors port and port + 4, and its mask is one bit shifted by the port
// number: port 1 gives 2, port 2 gives 4, port 3 gives 8. Mode 1 turns on only the first selector
// and disables the second's source; mode 2 with flags 0x13 turns both on; mode 0 turns both off
// and keeps their other values.
TEST_F(KayaPort, TriggerModesSetThePortsPulseMessages) {
    Ckaya_grabber& g = open_board(0);
    struct Case {
        int port, mode;
        std::uint32_t flags;
        Pulse first, second; // selectors port and port + 4
    };
    const Case cases[] = {
        {1,
         1,
         0,
         {"On", "RisingEdge", "KY_TTL_1", "Mode1", 2},
         {"Off", "RisingEdge", "KY_DISABLED", "Mode1", 0}},
        {2,
         2,
         0x13,
         {"On", "FallingEdge", "KY_TTL_3", "Mode2", 4},
         {"On", "RisingEdge", "KY_TTL_3", "Mode3", 4}},
        {2,
         0,
         0,
         {"Off", "FallingEdge", "KY_TTL_3", "Mode2", 4},
         {"Off", "RisingEdge", "KY_TTL_3", "Mode3", 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(g.port(c.port)->set_trigger(c.mode, c.flags), QVR_NOERROR);
        EXPECT_EQ(pulse(lib, g.handle(), c.port), c.first);
        EXPECT_EQ(pulse(lib, g.handle(), c.port + 4), c.second);
    }
    // A refused step stops the set-up: the mask is the second integer set.
    control("callfault kaya0 KYFG_SetGrabberValueInt rc=0x3002 nth=2");
    // The refusal comes after the source is written but before the pulse mode and the mask.
    EXPECT_EQ(g.port(3)->set_trigger(1, 0), QVR_ERROR_DRIVER_DATAERROR);
    // This read sets the selector with a third integer call, which is past the faulted second one.
    const Pulse partial = pulse(lib, g.handle(), 3);
    EXPECT_EQ(partial.source, "KY_TTL_3");
    EXPECT_EQ(partial.mode, "Mode1"); // never set: the default entry
    EXPECT_EQ(partial.mask, 0);
    // The fault fires once, so the repeat completes and sets bit 3, giving 8.
    EXPECT_EQ(g.port(3)->set_trigger(1, 0), QVR_NOERROR);
    EXPECT_EQ(pulse(lib, g.handle(), 3).mask, 8);
}

TEST_F(KayaPort, VendorCallFaultsGiveTheirWordAndLeaveThePortUsable) {
    Ckaya_grabber& g = open_board(0);
    set_up_camera(g, 0, {0, 1, 2, 3}, true);
    std::uint8_t data[4] = {1, 2, 3, 4};
    std::uint32_t n = 4;
    struct Case {
        const char* call;
        const char* rc;
        std::function<ErrorWord()> operation;
        ErrorWord expected;
    };
    // Each fault fires once: the first call turns the runtime status into a QVR word that depends
    // on the call, and the repeat succeeds. The same 0x3006 becomes no-driver from the port-status
    // and camera-scan calls but an I/O failure from register transfers.
    const Case cases[] = {
        {"KYFG_GetPortStatus", "0x3006", [&] { return g.Wait_Port_Connection(0); },
         QVR_ERROR_DRIVER_NODRIVER},
        {"KYFG_CameraReadReg", "0x3006",
         [&] { return g.port(0)->read_mem(0x10004, &(n = 4), data); }, QVR_ERROR_DRIVER_IOFAILURE},
        {"KYFG_CameraWriteReg", "0x3107", [&] { return g.port(0)->write_mem(0x10000, 4, data); },
         QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE},
        {"KYFG_WritePortBlock", "0x3006", [&] { return g.port(1)->write_mem(0x10000, 4, data); },
         QVR_ERROR_DRIVER_IOFAILURE},
        {"KYFG_ReadPortBlock", "0x3107", [&] { return g.kaya_port(2)->read_port_id(); },
         QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE},
        {"KYFG_SetGrabberValueEnum_ByValueName", "0x3003",
         [&] { return g.port(0)->set_trigger(2, 0); }, QVR_ERROR_DRIVER_DATAERROR},
        {"KYFG_CameraScan", "0x3006",
         [&] {
             // Scanning the merged camera again on the same four ports reaches KYFG_CameraScan.
             const int ports[] = {0, 1, 2, 3};
             return g.set_camera_merged_ports(0, 4, ports);
         },
         QVR_ERROR_DRIVER_NODRIVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        control(std::string("callfault kaya0 ") + c.call + " rc=" + c.rc);
        EXPECT_EQ(c.operation(), c.expected);
        EXPECT_EQ(c.operation(), QVR_NOERROR); // once: the next call works
    }
}

} // namespace
} // namespace qvr::test
