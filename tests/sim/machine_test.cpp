// The machine served by a rig, as the simulated grabber runtimes reach it
// through MachineClient: description, registers and the command window,
// board opens and port claims of several clients, links and their ctl
// commands, vendor-call and image faults, board values, frames, threads.
#include <atomic>
#include <thread>

#include "common/qvr_telegram.h"
#include "sim/rig/machine_client.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::sim::testing {
namespace {

namespace t = qvr::telegram;
using machine::BoardRole;
using machine::MachineClient;
using rig::Status;

// Boards 0 siso0, 1 kaya0 (second open refused), 2 kaya1, 3 dalsa0; camera
// 7001 (2 ports) on siso0, camera 7002 on kaya0:2, a USB camera beside them.
const std::string kMachineRig = R"(
[rig]
time_scale = 0

[board]
name = siso0
vendor = siso

[board]
name = kaya0
vendor = kaya
second_open = refuse

[board]
name = kaya1
vendor = kaya

[board]
name = dalsa0
vendor = dalsa

[camera]
serial = 7001
name = dual
interface = jov_clhs
cable0 = siso0:0
cable1 = siso0:1
camera_ports = 2
configs = 1, 2
width = 64
height = 32
pixel_type = mono12p
bits_per_pixel = 12

[camera]
serial = 7002
name = single
interface = jov_clhs
cable0 = kaya0:2
link_up_ms = 1000
reboot_ms = 1000
latency_us = 60000

[camera]
serial = 7003
interface = jov_usb
)";

// Board numbers follow the order of the [board] sections in kMachineRig, and every MachineClient
// call below takes them as its board argument.
enum Board : std::uint32_t { kSiso = 0, kKaya = 1, kKaya1 = 2, kDalsa = 3 };

// Reads the first four bytes as a big-endian value: for example, bytes 00 01 00 01 give
// 0x00010001. The vector must hold at least four bytes, as it does in dword and in the thread
// test.
std::uint32_t be32(const std::vector<std::uint8_t>& d) {
    return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
           d[3];
}

// This is the inverse of be32: be_bytes(42) gives {0, 0, 0, 42}. Register writes in these tests
// pass their values in this byte order.
std::vector<std::uint8_t> be_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Each test gets a fresh rig served from kMachineRig. The rig lives for one test only, so cables,
// opens and faults set in one test never reach another.
class MachineTest : public ::testing::Test {
protected:
    // The scale is handed to ServedRig. MachineTest uses 0.0, and MachineRealTime passes 1.0 for
    // the tests that wait on latency, link training or reboot times.
    explicit MachineTest(double scale = 0.0) : served(folder, scale, kMachineRig) {}

    // Reads one 4-byte register and checks its status against expected. When a read is refused,
    // the returned value is only be32 of the zero-filled buffer, so callers that expect a failure
    // ignore it.
    std::uint32_t dword(MachineClient& c, std::uint32_t board, std::uint32_t port,
                        std::uint64_t address, Status expected = Status::Ok) {
        std::vector<std::uint8_t> d(4);
        const machine::Result r = c.read(board, port, address, d);
        EXPECT_EQ(r.status, expected) << r.message;
        return be32(d);
    }
    // The state starts as Down, so a failed call still returns a defined value; the EXPECT inside
    // reports the failure.
    LinkState link(MachineClient& c, std::uint32_t board, std::uint32_t port) {
        LinkState s = LinkState::Down;
        EXPECT_EQ(c.link_state(board, port, s).status, Status::Ok);
        return s;
    }
    // Sends ctl command text straight to the served rig and discards the reply message. Tests that
    // need the message call served.rig->control themselves.
    Status control(const std::string& command) {
        std::string message;
        return served.rig->control(command, message);
    }

    // folder must stay declared before served: members are built in declaration order, and
    // served's constructor is given folder.
    TempFolder folder;
    ServedRig served;
};

class MachineRealTime : public MachineTest {
protected:
    // The only difference from MachineTest is the scale passed to ServedRig.
    MachineRealTime() : MachineTest(1.0) {}
};

TEST_F(MachineTest, DescribeAndRegisterAccess) {
    MachineClient c(served.socket_path);
    machine::MachineInfo info;
    ASSERT_TRUE(c.describe(info).ok());
    ASSERT_EQ(info.boards.size(), 4u);
    ASSERT_EQ(info.pci.size(), 4u);
    EXPECT_EQ(info.boards[kKaya].vendor, Vendor::Kaya);
    EXPECT_EQ(info.boards[kKaya].value("second_open"), "refuse");
    EXPECT_EQ(info.pci[kDalsa].vendor, 0x11EC);
    EXPECT_EQ(info.pci[kDalsa].board, std::size_t{kDalsa});

    // Each board port reaches the camera port at the other end of its cable.
    EXPECT_EQ(dword(c, kSiso, 0, 0x10004), 0u);
    // Register 0x10004 answers with the number of the camera port at the far end of the cable.
    // siso0:1 carries cable1 of camera 7001, so it reads 1.
    EXPECT_EQ(dword(c, kSiso, 1, 0x10004), 1u);
    std::vector<std::uint8_t> serial(64);
    // The serial text comes back NUL-terminated inside the 64-byte buffer, which is what lets
    // EXPECT_STREQ read it as a C string.
    ASSERT_TRUE(c.read(kSiso, 1, 0x0144, serial).ok());
    EXPECT_STREQ(reinterpret_cast<const char*>(serial.data()), "7001");

    // One camera behind both ports: a write through one shows on the other.
    ASSERT_TRUE(c.write(kSiso, 0, 0x10000, be_bytes(0x00010001), 1000).ok());
    // The value written through port 0 reads back through port 1, because both cables end at the
    // same camera 7001.
    EXPECT_EQ(dword(c, kSiso, 1, 0x10000), 0x00010001u);

    // Each row is a read that dword checks against the listed status. Board 9 lies past the four
    // boards, and 0x20000 lies past the camera's register space on a working link.
    const struct {
        std::uint32_t board, port;
        std::uint64_t address;
        Status status;
    } refused[] = {
        {kKaya, 0, 0x0, Status::LinkDown}, // no cable
        {kSiso, 2, 0x0, Status::NoBoard},  // siso0 has two ports
        {9, 0, 0x0, Status::NoBoard},
        {kSiso, 0, 0x20000, Status::InvalidAddress},
    };
    // The value that dword returns is ignored here, since every row expects a refusal.
    for (const auto& r : refused)
        dword(c, r.board, r.port, r.address, r.status);
    // The FrameInfo test writes 1 to 0x10014 successfully, so the InvalidValue here refuses the
    // value 5, not the register.
    EXPECT_EQ(c.write(kSiso, 0, 0x10008, be_bytes(4), 1000).status, Status::WriteProtected);
    EXPECT_EQ(c.write(kSiso, 0, 0x10014, be_bytes(5), 1000).status, Status::InvalidValue);

    // A USB camera is not part of the machine; the stand-ins still reach it.
    rig::RigClient usb;
    // The USB camera 7003 is reached through a plain RigClient on the same socket. Its type 3 is
    // jov_usb, as RigFile.InterfaceNames shows.
    ASSERT_TRUE(usb.connect(served.socket_path));
    const std::uint16_t types[] = {3};
    EXPECT_EQ(usb.open(types, 0), Status::Ok);
}

TEST_F(MachineRealTime, CommandWindowAcknowledgesWhenTheAnswerIsReady) {
    MachineClient c(served.socket_path);
    // The request is sealed before its span is taken, and the same sealed bytes are reused for
    // every write in this test.
    t::Request type(t::GET_CAMERA_TYPE, 5);
    type.seal();
    // Camera 7002 takes 60 ms for a command: a 10 ms limit is not enough.
    EXPECT_EQ(c.write(kKaya, 2, 0x40000, type.span(), 10).status, Status::AckTimeout);
    // The clock starts after the failed 10 ms write. The write that succeeds must last at least
    // camera 7002's latency_us of 60000, which shows that the acknowledgement waits for the
    // answer.
    const std::uint64_t start = MachineClient::now_us();
    ASSERT_TRUE(c.write(kKaya, 2, 0x40000, type.span(), 2000).ok());
    EXPECT_GE(MachineClient::now_us() - start, 60'000u);
    // The answer is read back from the same window address. Its first 16-bit field is the command
    // code with 0x80 set, and the 32-bit field at offset 8 holds the camera serial 7002.
    std::vector<std::uint8_t> answer(40);
    ASSERT_TRUE(c.read(kKaya, 2, 0x40000, answer).ok());
    EXPECT_EQ(t::get_u16(&answer[0]), t::GET_CAMERA_TYPE | 0x80);
    EXPECT_EQ(t::get_u32(&answer[8]), 7002u);
    // Reading 8 bytes at 0x40008 returns answer[8] to answer[15]. The window is therefore
    // addressed by byte offset from 0x40000.
    std::vector<std::uint8_t> tail(8);
    ASSERT_TRUE(c.read(kKaya, 2, 0x40008, tail).ok());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), answer.begin() + 8));

    // An answer that never comes is never acknowledged.
    std::string message;
    // With this fault on camera 7002, the same telegram is never acknowledged, even within 200 ms,
    // which is far above the 60 ms latency.
    ASSERT_EQ(served.rig->fault(7002, "noanswer cmd=0x0110", message), Status::Ok);
    EXPECT_EQ(c.write(kKaya, 2, 0x40000, type.span(), 200).status, Status::AckTimeout);
}

TEST_F(MachineTest, BoardOpensFollowTheRulesAndEndWithTheClient) {
    // a is held by a unique_ptr so that it can be destroyed partway through, standing for a
    // process that exits.
    auto a = std::make_unique<MachineClient>(served.socket_path);
    MachineClient b(served.socket_path);
    ASSERT_TRUE(a->open_board(kSiso, BoardRole::Master).ok());
    // A second master on the same board from another client is refused, and the message names the
    // master role.
    const machine::Result second = b.open_board(kSiso, BoardRole::Master);
    EXPECT_EQ(second.status, Status::Refused);
    EXPECT_NE(second.message.find("master"), std::string::npos) << second.message;
    // A slave may open the board next to another client's master.
    EXPECT_TRUE(b.open_board(kSiso, BoardRole::Slave).ok());
    EXPECT_TRUE(a->open_board(kSiso, BoardRole::Master).ok()); // the same process again

    // KAYA: a second process per the board's second_open value.
    ASSERT_TRUE(a->open_board(kKaya, BoardRole::Plain).ok());
    // kaya0 sets second_open = refuse, so b is refused. kaya1 has no such key, so b opens it
    // alongside a.
    EXPECT_EQ(b.open_board(kKaya, BoardRole::Plain).status, Status::Refused);
    ASSERT_TRUE(a->open_board(kKaya1, BoardRole::Plain).ok());
    EXPECT_TRUE(b.open_board(kKaya1, BoardRole::Plain).ok());

    // A DMA belongs to one process.
    ASSERT_TRUE(a->claim_port(kSiso, 0).ok());
    EXPECT_EQ(b.claim_port(kSiso, 0).status, Status::Refused);
    EXPECT_TRUE(b.claim_port(kSiso, 1).ok());
    // Releasing a port or closing a board that this client never holds gives NotOpen, not Refused.
    EXPECT_EQ(b.release_port(kSiso, 0).status, Status::NotOpen);
    EXPECT_EQ(b.close_board(kDalsa).status, Status::NotOpen);

    // The JSON is matched as literal text, spacing included. The count of 2 comes from a's two
    // master opens of siso0, and acquiring from the claimed ports.
    const std::string json = served.rig->status_json();
    EXPECT_NE(json.find("\"role\": \"master\", \"count\": 2"), std::string::npos) << json;
    EXPECT_NE(json.find("\"acquiring\": true"), std::string::npos) << json;

    // Opens count: one close leaves the master open.
    ASSERT_TRUE(a->close_board(kSiso).ok());
    // a's two opens were counted, so one close leaves a count of 1, and b is still refused as
    // master.
    EXPECT_EQ(b.open_board(kSiso, BoardRole::Master).status, Status::Refused);
    // A process that goes away releases everything it held.
    a.reset();
    // The release after a client goes away is not instant, so the open is polled until the rig has
    // dropped a's hold.
    EXPECT_TRUE(eventually([&] { return b.open_board(kSiso, BoardRole::Master).ok(); }));
    // kaya0's open and the claim on siso0:0 were freed along with the master role.
    EXPECT_TRUE(b.open_board(kKaya, BoardRole::Plain).ok());
    EXPECT_TRUE(b.claim_port(kSiso, 0).ok());
}

TEST_F(MachineRealTime, LinksFollowCtlCommandsAndBoardCalls) {
    MachineClient c(served.socket_path);
    // Polls the link until it reaches the given state or eventually gives up at the 20000 limit.
    auto becomes = [&](std::uint32_t board, std::uint32_t port, LinkState state) {
        return eventually([&] { return link(c, board, port) == state; }, 20000);
    };
    // Camera 7002's link is already up when the rig is served.
    ASSERT_EQ(link(c, kKaya, 2), LinkState::Up);

    // "link down" takes effect at once, and a register read on the port then gives LinkDown.
    ASSERT_EQ(control("link down kaya0:2"), Status::Ok);
    EXPECT_EQ(link(c, kKaya, 2), LinkState::Down);
    dword(c, kKaya, 2, 0x0, Status::LinkDown);
    ASSERT_EQ(control("link up kaya0:2"), Status::Ok);
    EXPECT_EQ(link(c, kKaya, 2), LinkState::Connecting); // trains for link_up_ms
    EXPECT_TRUE(becomes(kKaya, 2, LinkState::Up));

    // Switching the laser off drops the link at once. Switching it on starts training again, like
    // "link up".
    ASSERT_TRUE(c.laser(kKaya, 2, false).ok());
    EXPECT_EQ(link(c, kKaya, 2), LinkState::Down);
    ASSERT_TRUE(c.laser(kKaya, 2, true).ok());
    EXPECT_EQ(link(c, kKaya, 2), LinkState::Connecting);
    EXPECT_TRUE(becomes(kKaya, 2, LinkState::Up));
    // phy_reset takes only a board, and it retrains the cabled port kaya0:2.
    ASSERT_TRUE(c.phy_reset(kKaya).ok());
    EXPECT_EQ(link(c, kKaya, 2), LinkState::Connecting);
    EXPECT_TRUE(becomes(kKaya, 2, LinkState::Up));

    // Moving the cable: the old port loses its camera, the new one trains.
    ASSERT_EQ(control("cable 7002 0 kaya0:1"), Status::Ok);
    // camera_port and state start at values opposite to those expected, so the checks prove that
    // link_state overwrote them.
    std::uint32_t camera_port = 0;
    LinkState state = LinkState::Up;
    ASSERT_TRUE(c.link_state(kKaya, 2, state, &camera_port).ok());
    EXPECT_EQ(state, LinkState::Down);
    EXPECT_EQ(camera_port, machine::kNoCameraPort);
    // The moved cable is cable 0, so kaya0:1 trains and then reads camera port 0 from 0x10004.
    EXPECT_EQ(link(c, kKaya, 1), LinkState::Connecting);
    EXPECT_TRUE(becomes(kKaya, 1, LinkState::Up));
    EXPECT_EQ(dword(c, kKaya, 1, 0x10004), 0u);

    // The camera's own life: unplugged, then powered up (reboot_ms 1000).
    ASSERT_EQ(served.rig->unplug(7002), Status::Ok);
    // Unplugging takes the link down at once.
    EXPECT_EQ(link(c, kKaya, 1), LinkState::Down);
    ASSERT_EQ(served.rig->plug(7002), Status::Ok);
    // Right after plugging in, the link is still Down because reboot_ms has to pass first; only
    // then does it train and come up.
    EXPECT_EQ(link(c, kKaya, 1), LinkState::Down);
    EXPECT_TRUE(becomes(kKaya, 1, LinkState::Up));

    // A flapping link goes down and comes back, again and again (camera 7001
    // trains its links in 50 ms).
    ASSERT_EQ(control("link flap siso0:0 300"), Status::Ok);
    // The flags build up across polls, since any single poll may land in either state. The result
    // of eventually is not checked; the two EXPECTs report which state was never seen.
    bool seen_down = false, seen_up = false;
    eventually(
        [&] {
            const LinkState s = link(c, kSiso, 0);
            seen_down = seen_down || s == LinkState::Down;
            seen_up = seen_up || s == LinkState::Up;
            return seen_down && seen_up;
        },
        10000);
    EXPECT_TRUE(seen_down);
    EXPECT_TRUE(seen_up);
    // "link up" ends the flapping, and the port trains back to Up.
    ASSERT_EQ(control("link up siso0:0"), Status::Ok);
    EXPECT_TRUE(becomes(kSiso, 0, LinkState::Up));
}

TEST_F(MachineTest, CtlCommandsRefuseWhatDoesNotExist) {
    // Every command must be refused with a message. These include a flap with no period or a
    // period of 0, a cable onto siso0:1 (already used by cable1 of 7001), a USB camera, counts of
    // 0, and a missing rc.
    for (const char* bad : {"",
                            "fly",
                            "link",
                            "link down",
                            "link down nowhere:0",
                            "link down siso0:2",
                            "link sideways siso0:0",
                            "link flap siso0:0",
                            "link flap siso0:0 0",
                            "cable 7001 0",
                            "cable 9999 0 siso0:0",
                            "cable 7003 0 siso0:0", // a USB camera
                            "cable 7001 2 siso0:0",
                            "cable 7001 0 siso0:1", // port taken
                            "callfault siso0",
                            "callfault siso0 Fg_InitEx",
                            "callfault nowhere X rc=1",
                            "callfault siso0 X rc=abc",
                            "callfault siso0 X rc=1 nth=0",
                            "callfault siso0 X rc=1 nth=1 times=2",
                            "callfault siso0 X rc=1 when=3",
                            "imagefault siso0:0",
                            "imagefault siso0:0 blur at=1",
                            "imagefault siso0:0 short",
                            "imagefault siso0:0 short at=0",
                            "imagefault siso0:0 drop at=1 bytes=3",
                            "imagefault siso0:9 drop at=1"}) {
        // A fresh message for each command, so an empty message can't be hidden by the one before.
        std::string message;
        EXPECT_NE(served.rig->control(bad, message), Status::Ok) << bad;
        EXPECT_FALSE(message.empty()) << bad;
    }
    // "none" takes cable 1 off its port, which leaves siso0:1 Down.
    EXPECT_EQ(control("cable 7001 1 none"), Status::Ok);
    MachineClient c(served.socket_path);
    EXPECT_EQ(link(c, kSiso, 1), LinkState::Down);
    // The cable goes onto kaya1:3, which is free, and that port then reads camera port 1.
    EXPECT_EQ(control("cable 7001 1 kaya1:3"), Status::Ok);
    EXPECT_EQ(dword(c, kKaya1, 3, 0x10004), 1u);
    // Reset brings the cables of the rig file back.
    served.rig->reset();
    // reset restores cable1 to siso0:1 as the rig file gives it, and kaya1:3 loses it again.
    EXPECT_EQ(dword(c, kSiso, 1, 0x10004), 1u);
    EXPECT_EQ(link(c, kKaya1, 3), LinkState::Down);
}

TEST_F(MachineTest, VendorCallFaults) {
    MachineClient c(served.socket_path);
    // Once (the default), the n-th time, always.
    ASSERT_EQ(control("callfault siso0 Fg_AcquireEx rc=-1"), Status::Ok);
    ASSERT_EQ(control("callfault siso0 Fg_getImageEx rc=0x80 nth=2"), Status::Ok);
    ASSERT_EQ(control("callfault any KY_DeviceScan rc=0x3FFF times=0"), Status::Ok);
    // The rows must stay in this order, since each check_call uses up fault counts. Fg_getImageEx
    // passes, then fails with 0x80 on the second call, then passes; a call with an empty name
    // passes with rc 0.
    const struct {
        std::uint32_t board;
        const char* call;
        Status status;
        std::int64_t rc;
    } calls[] = {
        {kKaya, "Fg_AcquireEx", Status::Ok, 0}, // another board
        {kSiso, "Fg_AcquireEx", Status::CallFault, -1},
        {kSiso, "Fg_AcquireEx", Status::Ok, 0},
        {kSiso, "Fg_getImageEx", Status::Ok, 0},
        {kSiso, "Fg_getImageEx", Status::CallFault, 0x80},
        {kSiso, "Fg_getImageEx", Status::Ok, 0},
        {machine::kAnyBoard, "KY_DeviceScan", Status::CallFault, 0x3FFF},
        {machine::kAnyBoard, "KY_DeviceScan", Status::CallFault, 0x3FFF},
        {kKaya, "KY_DeviceScan", Status::CallFault, 0x3FFF},
        {kSiso, "", Status::Ok, 0},
    };
    // Each row checks both the status and call_rc, which is 0 whenever the call passes.
    for (const auto& k : calls) {
        const machine::Result r = c.check_call(k.board, k.call);
        EXPECT_EQ(r.status, k.status) << k.call;
        EXPECT_EQ(r.call_rc, k.rc) << k.call;
    }

    // A fault on a call that reaches the rig stops the operation itself.
    ASSERT_EQ(control("callfault siso0 Sgc_DirectRegisterWriteMem64 rc=7"), Status::Ok);
    // Naming the call on the write makes the fault stop the write itself: the register stays 0,
    // and the next write, with the once-only fault used up, stores 42.
    const machine::Result w =
        c.write(kSiso, 0, 0x10000, be_bytes(42), 1000, "Sgc_DirectRegisterWriteMem64");
    EXPECT_EQ(w.status, Status::CallFault);
    EXPECT_EQ(w.call_rc, 7);
    EXPECT_EQ(dword(c, kSiso, 0, 0x10000), 0u);
    ASSERT_TRUE(
        c.write(kSiso, 0, 0x10000, be_bytes(42), 1000, "Sgc_DirectRegisterWriteMem64").ok());
    EXPECT_EQ(dword(c, kSiso, 0, 0x10000), 42u);
    // A fault with rc=0 still gives CallFault, so a failure does not depend on a nonzero rc.
    ASSERT_EQ(control("callfault siso0 Fg_InitEx rc=0 times=0"), Status::Ok);
    EXPECT_EQ(c.open_board(kSiso, BoardRole::Master, "Fg_InitEx").status, Status::CallFault);

    // Active faults are listed in the status JSON by call name.
    EXPECT_NE(served.rig->status_json().find("\"call\": \"Fg_InitEx\""), std::string::npos);
    // clear removes every call fault, including those set with times=0.
    ASSERT_EQ(control("callfault clear"), Status::Ok);
    EXPECT_TRUE(c.check_call(machine::kAnyBoard, "KY_DeviceScan").ok());
    EXPECT_TRUE(c.open_board(kSiso, BoardRole::Master, "Fg_InitEx").ok());
}

TEST_F(MachineTest, FrameInfoFollowsTheCameraAndCarriesImageFaults) {
    MachineClient c(served.socket_path);
    machine::FrameInfo port1;
    // siso0:1 leads to camera port 1 of camera 7001, and the settings follow the rig file's 64×32
    // mono12p.
    ASSERT_TRUE(c.frame_info(kSiso, 1, port1).ok());
    EXPECT_EQ(port1.camera_port, 1u);
    EXPECT_TRUE(port1.link_up);
    EXPECT_EQ(port1.settings.width, 64u);
    EXPECT_EQ(port1.settings.height, 32u);
    EXPECT_EQ(port1.settings.pixel_type, 0x010C0047u);
    EXPECT_EQ(port1.settings.ports, 1u); // actual configuration 0: one port
    EXPECT_EQ(port1.settings.seed, 7001u);
    EXPECT_EQ(port1.period_us, 0u); // time scale 0: as fast as taken
    EXPECT_TRUE(port1.faults.empty());

    // The library's hotplug into the 2-port configuration splits the frames.
    ASSERT_TRUE(c.write(kSiso, 0, 0x10014, be_bytes(1), 1000).ok());
    // The two writes, to 0x10014 and then 0x10174, move camera 7001 into its 2-port configuration.
    // The frame info then reports 2 ports and a generation different from before.
    ASSERT_TRUE(c.write(kSiso, 0, 0x10174, be_bytes(1), 1000).ok());
    machine::FrameInfo after;
    ASSERT_TRUE(c.frame_info(kSiso, 1, after).ok());
    EXPECT_EQ(after.settings.ports, 2u);
    EXPECT_NE(after.generation, port1.generation);

    // The two image faults are listed in the order given, with their at, bytes and count fields.
    ASSERT_EQ(control("imagefault siso0:0 short at=3 bytes=100"), Status::Ok);
    ASSERT_EQ(control("imagefault siso0:0 drop at=5 count=2"), Status::Ok);
    machine::FrameInfo port0;
    ASSERT_TRUE(c.frame_info(kSiso, 0, port0).ok());
    ASSERT_EQ(port0.faults.size(), 2u);
    EXPECT_EQ(port0.faults[0].kind, machine::ImageFault::Kind::Short);
    EXPECT_EQ(port0.faults[0].at, 3u);
    EXPECT_EQ(port0.faults[0].bytes, 100u);
    EXPECT_EQ(port0.faults[1].kind, machine::ImageFault::Kind::Drop);
    EXPECT_EQ(port0.faults[1].count, 2u);
    // after is filled again to check siso0:1: image faults belong to one board port, not to the
    // camera.
    ASSERT_TRUE(c.frame_info(kSiso, 1, after).ok());
    EXPECT_TRUE(after.faults.empty()); // per board port
    ASSERT_EQ(control("imagefault siso0:0 clear"), Status::Ok);
    ASSERT_TRUE(c.frame_info(kSiso, 0, port0).ok());
    EXPECT_TRUE(port0.faults.empty());

    // A port without a cable has no camera and no link.
    machine::FrameInfo none;
    // frame_info succeeds on a port without a cable; it simply reports no camera port and no link.
    ASSERT_TRUE(c.frame_info(kKaya, 0, none).ok());
    EXPECT_EQ(none.camera_port, machine::kNoCameraPort);
    EXPECT_FALSE(none.link_up);
}

TEST_F(MachineTest, BoardValuesAreMachineWide) {
    MachineClient a(served.socket_path);
    MachineClient b(served.socket_path);
    std::string value;
    // kMachineRig sets no applet, so this value comes from the rig itself.
    ASSERT_TRUE(a.board_value(kSiso, "applet", value).ok());
    EXPECT_EQ(value, "Acq_DualCLHSx1AreaRAW");
    ASSERT_TRUE(a.set_board_value(kSiso, "port1.LinkDetection", "1").ok());
    ASSERT_TRUE(a.set_board_value(kSiso, "dma_count", "1").ok()); // on top of the rig file's
    // Values set by client a are read back by client b, because board values belong to the
    // machine.
    ASSERT_TRUE(b.board_value(kSiso, "port1.LinkDetection", value).ok());
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(b.board_value(kSiso, "dma_count", value).ok());
    EXPECT_EQ(value, "1");
    // The same key on kaya0 is refused, not read. An unknown board gives NoBoard.
    EXPECT_EQ(b.board_value(kKaya, "port1.LinkDetection", value).status, Status::Refused);
    EXPECT_EQ(b.board_value(9, "applet", value).status, Status::NoBoard);
}

TEST_F(MachineTest, OneClientServesManyThreads) {
    MachineClient c(served.socket_path);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Four threads each make 200 reads and 200 link queries on one client. Port (i+k)%2
        // alternates, so for example thread 1 at k=0 reads port 1 and must see 1; a reply mixed up
        // between threads counts as wrong.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) {
                const std::uint32_t port = static_cast<std::uint32_t>((i + k) % 2);
                std::vector<std::uint8_t> d(4);
                if (!c.read(kSiso, port, 0x10004, d).ok() || be32(d) != port)
                    ++wrong;
                LinkState s = LinkState::Down;
                if (!c.link_state(kSiso, port, s).ok() || s != LinkState::Up)
                    ++wrong;
            }
        });
    }
    // All threads are joined before wrong is read, so the count is final.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MachineClientAlone, NoRigIsATransportFailure) {
    TempFolder folder;
    // No rig serves this path, so every call fails with Transport and gives a message.
    MachineClient c(folder.file("nobody.sock"));
    machine::MachineInfo info;
    const machine::Result r = c.describe(info);
    EXPECT_EQ(r.status, Status::Transport);
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(c.open_board(0, BoardRole::Master).status, Status::Transport);
}

} // namespace
} // namespace qvr::sim::testing
