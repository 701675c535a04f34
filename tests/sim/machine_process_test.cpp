// qvr-camsim with a machine, as processes: the environment serve prints and
// the PCI and service tree behind it, the machine's ctl commands, and a
// killed process whose board open and acquisition the rig releases.
#include <filesystem>

#include "platform/file.h"
#include "platform/pci.h"
#include "platform/process.h"
#include "platform/service.h"
#include "sim/rig/machine_client.h"
#include "tests/sim/rig_fixture.h"

namespace qvr::sim::testing {
namespace {

using machine::BoardRole;
using machine::MachineClient;
using rig::Status;

// A machine with one standalone PCI device, two boards, a running service, a CLHS camera 8001
// cabled to port 0 of siso0, and a USB camera 8002; kaya0 sets problem = yes, which the PCI test
// below expects to see flagged.
const char* kRig = R"(
[rig]
time_scale = 0

[service]
name = Siso Generic Service
state = running

[pci]
vendor = 0x1AE8
device = 0xA40

[board]
name = siso0
vendor = siso

[board]
name = kaya0
vendor = kaya
problem = yes

[camera]
serial = 8001
interface = jov_clhs
cable0 = siso0:0

[camera]
serial = 8002
interface = jov_usb
board = 0
)";

// The qvr-camsim executable is expected in the parent of the folder that holds this test binary.
std::string camsim() {
    return platform::join_path(platform::parent_folder(platform::executable_dir()), "qvr-camsim");
}

// The value of NAME in "export NAME='value'" lines (single-quoted as serve writes them).
std::string exported(const std::string& text, const std::string& name) {
    // Only the first "export NAME='" is used. For "export A='x'\n" the head is 10 characters long,
    // the closing quote is found at 11, and substr(10, 1) gives "x".
    const std::string head = "export " + name + "='";
    const auto at = text.find(head);
    // An absent name gives an empty string, which the tests treat as a failure.
    if (at == std::string::npos)
        return {};
    // If no quote-and-newline follows, end is npos, and the length wraps to a huge count, so
    // substr returns the rest of the text.
    const auto end = text.find("'\n", at + head.size());
    return text.substr(at + head.size(), end - at - head.size());
}

// Each test gets its own serve process over a fresh rig file, socket and state folder in a
// temporary folder; tests talk to it only through the socket or ctl processes.
class MachineProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::write_file_atomic(folder.file("rig.ini"), kRig));
        socket = folder.file("rig.sock");
        // The blank in the folder name checks that the shell command below passes "$0" and "$@"
        // through intact.
        state = folder.file("state dir"); // a blank, for the quoting
        // serve's standard output goes to a file, as a script would take it.
        server = platform::ChildProcess::start("/bin/sh",
                                               {"-c", "exec \"$0\" \"$@\" > \"$OUT\"", camsim(),
                                                "serve", "--rig", folder.file("rig.ini"),
                                                "--socket", socket, "--state", state},
                                               {{"OUT", folder.file("serve.out")}});
        // Without a running server every later step would only time out, so the test stops here.
        ASSERT_TRUE(server.valid());
        // The environment comes once the rig serves.
        ASSERT_TRUE(eventually([&] {
            // Polls until serve has written the service root line, so tests can read serve.out as
            // soon as SetUp returns.
            const auto out = platform::read_file(folder.file("serve.out"));
            return out && out->find("QVR_SERVICE_ROOT") != std::string::npos;
        })) << "qvr-camsim did not start serving";
    }
    // A terminated serve is expected to exit within 10 seconds with code 0, so any test leaves the
    // rig to shut down cleanly.
    void TearDown() override {
        server.terminate();
        int code = -1;
        EXPECT_TRUE(server.wait(10000, &code));
        EXPECT_EQ(code, 0);
    }

    // Runs "qvr-camsim ctl --socket SOCKET args..." as its own process and returns its exit code;
    // the code starts at -1, which no case expects.
    int ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"ctl", "--socket", socket};
        all.insert(all.end(), args.begin(), args.end());
        platform::ChildProcess p = platform::ChildProcess::start(camsim(), all);
        int code = -1;
        EXPECT_TRUE(p.wait(10000, &code));
        return code;
    }
    // Opens a new RigClient for each call, so it can be used inside eventually(); the Status body
    // is a single text string, searched by the tests as JSON text.
    std::string status() {
        rig::RigClient c;
        EXPECT_TRUE(c.connect(socket));
        const rig::Response r = c.call(rig::Op::Status, {}, 5000);
        rig::Reader in(r.body);
        return in.text_string(rig::kMaxResponseFrame);
    }

    TempFolder folder;
    std::string socket;
    std::string state;
    platform::ChildProcess server;
};

TEST_F(MachineProcess, ServePrintsTheEnvironmentOfItsMachine) {
    const auto out = platform::read_file(folder.file("serve.out"));
    ASSERT_TRUE(out);
    EXPECT_EQ(exported(*out, "QVR_SIM_SOCKET"), socket) << *out;
    const std::string sysfs = exported(*out, "QVR_SYSFS_ROOT");
    const std::string services = exported(*out, "QVR_SERVICE_ROOT");
    ASSERT_FALSE(sysfs.empty()) << *out;

    // The platform layer reads the machine from there as from a real one.
    const auto pci = platform::pci_devices(sysfs);
    // Three devices: the [pci] section first, then siso0 and kaya0 in file order.
    ASSERT_EQ(pci.size(), 3u);
    EXPECT_EQ(platform::pci_hardware_id(pci[0]), "PCI\\VEN_1AE8&DEV_0A40");
    // siso0 sets no device key, so its id comes from the board's vendor defaults.
    EXPECT_EQ(platform::pci_hardware_id(pci[1]), "PCI\\VEN_1AE8&DEV_0752");
    EXPECT_FALSE(pci[1].problem);
    EXPECT_EQ(platform::pci_hardware_id(pci[2]), "PCI\\VEN_1D2A&DEV_1000");
    EXPECT_TRUE(pci[2].problem);
    EXPECT_EQ(platform::service_state(services, "Siso Generic Service"),
              platform::ServiceState::Running);

    // A shell takes the lines over with eval.
    platform::ChildProcess sh = platform::ChildProcess::start(
        "/bin/sh",
        {"-c", "eval \"$(cat \"$IN\")\" && printf '%s|%s' \"$QVR_SYSFS_ROOT\" \"$QVR_SIM_SOCKET\" "
               "> \"$OUT\""},
        {{"IN", folder.file("serve.out")}, {"OUT", folder.file("eval.out")}});
    // The eval check only passes if serve's quoting survives the shell and yields the same sysfs
    // root and socket.
    int code = -1;
    ASSERT_TRUE(sh.wait(10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(platform::read_file(folder.file("eval.out")).value_or(""), sysfs + "|" + socket);
}

// Per these cases: 0 for success, 1 for an unknown target or missing required option, 2 for a
// command given without its arguments.
TEST_F(MachineProcess, CtlCommandsOfTheMachine) {
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"link", "down", "siso0:0"}, 0},
        {{"link", "up", "siso0:0"}, 0},
        {{"link", "flap", "siso0:1", "500"}, 0},
        {{"link", "down", "nowhere:0"}, 1},
        {{"cable", "8001", "0", "siso0:1"}, 0},
        {{"cable", "8002", "0", "siso0:0"}, 1}, // a USB camera has no cables
        {{"callfault", "siso0", "Fg_AcquireEx", "rc=-1", "nth=2"}, 0},
        {{"callfault", "siso0", "Fg_AcquireEx"}, 1},
        {{"imagefault", "siso0:1", "drop", "at=4", "count=2"}, 0},
        {{"imagefault", "siso0:1", "blur"}, 1},
        {{"fault", "8001", "regfail", "addr=0x0"}, 0},
        {{"fault", "8001", "regfail"}, 1},
        {{"unplug", "8001"}, 0},
        {{"link"}, 2},
    };
    // The cases run in order against one server, so their effects pile up: camera 8001 moves to
    // siso0:1, a call fault and an image fault are recorded, and 8001 ends unplugged.
    for (const auto& c : cases)
        EXPECT_EQ(ctl(c.args), c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");

    const std::string json = status();
    for (const char* part :
         {"\"serial\": 8002", "\"clhs\": {\"camera_ports\": 1", "\"name\": \"siso0\"",
          "\"call\": \"Fg_AcquireEx\"", "\"image_faults\": 1", "\"state\": \"running\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    // Unplugged: no link on any port.
    EXPECT_EQ(json.find("\"link\": \"up\""), std::string::npos) << json;
    // Link state after plug is checked by polling, since it is not required to show in the status
    // the moment ctl returns.
    EXPECT_EQ(ctl({"plug", "8001"}), 0);
    EXPECT_TRUE(eventually([&] { return status().find("\"link\": \"up\"") != std::string::npos; }));
}

// A helper process opens the board and acquires, then is killed; the rig must drop its open and
// port claim without any close call.
TEST_F(MachineProcess, AKilledProcessReleasesItsOpens) {
    platform::ChildProcess holder = platform::ChildProcess::start(
        platform::join_path(platform::executable_dir(), "sim_helper_machine_holder"),
        {socket, "0", "master", "0"});
    ASSERT_TRUE(holder.valid());
    const std::string pid = "\"pid\": " + std::to_string(holder.id());
    // Waits until status shows both the helper's pid and an acquisition, so the refusals below
    // meet the helper's hold and not an empty board.
    ASSERT_TRUE(eventually([&] {
        const std::string json = status();
        return json.find(pid) != std::string::npos &&
               json.find("\"acquiring\": true") != std::string::npos;
    })) << status();

    MachineClient me(socket);
    // While the helper holds board 0 as master, a second master open and a claim on port 0 are
    // both refused.
    EXPECT_EQ(me.open_board(0, BoardRole::Master).status, Status::Refused);
    EXPECT_EQ(me.claim_port(0, 0).status, Status::Refused);
    // A slave open is accepted next to the existing master.
    EXPECT_TRUE(me.open_board(0, BoardRole::Slave).ok()); // slaves beside a master

    holder.kill(); // no chance to close anything
    int code = 0;
    ASSERT_TRUE(holder.wait(10000, &code));
    // Release happens asynchronously after the process dies, so the master open is retried until
    // it succeeds.
    EXPECT_TRUE(eventually([&] { return me.open_board(0, BoardRole::Master).ok(); }));
    EXPECT_TRUE(me.claim_port(0, 0).ok());
    // The dead helper's pid must vanish from status along with its opens.
    EXPECT_EQ(status().find(pid), std::string::npos);
}

// The shipped sample rig is served with the time scale given on the command line instead of in the
// file.
TEST(SampleRig, ServesTheUsbCamerasAndTheMachineAtOnce) {
    TempFolder folder;
    const std::string socket = folder.file("rig.sock");
    platform::ChildProcess server = platform::ChildProcess::start(
        camsim(), {"serve", "--rig", std::string(QVR_SOURCE_DIR) + "/sim/rigs/sample.ini",
                   "--socket", socket, "--state", folder.file("state"), "--time-scale", "0"});
    // Polls until the server accepts connections; it prints nothing this test waits for.
    ASSERT_TRUE(eventually([&] {
        rig::RigClient c;
        return c.connect(socket, 100);
    })) << "qvr-camsim did not start listening";

    rig::RigClient usb;
    ASSERT_TRUE(usb.connect(socket));
    const std::uint16_t types[] = {3};
    std::uint32_t serial = 0;
    // open() fills in the serial of the camera it picked.
    EXPECT_EQ(usb.open(types, 0, &serial), Status::Ok);
    EXPECT_EQ(serial, 20250001u);

    MachineClient machine(socket);
    machine::MachineInfo info;
    ASSERT_TRUE(machine.describe(info).ok());
    // The sample machine has three boards; board index 1 is the KAYA one.
    ASSERT_EQ(info.boards.size(), 3u);
    // The KAYA board's last port reaches camera port 3 of the 4-port camera.
    std::vector<std::uint8_t> text(64);
    // Reads 64 bytes from board 1, port 3; EXPECT_STREQ relies on the text ending in a zero byte
    // within them.
    ASSERT_TRUE(machine.read(1, 3, 0x0144, text).ok());
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "20250012");
    std::vector<std::uint8_t> id(4);
    // The last byte of this 4-byte read equals the camera port number reached through the cable.
    ASSERT_TRUE(machine.read(1, 3, 0x10004, id).ok());
    EXPECT_EQ(id[3], 3);

    rig::RigClient ctl;
    ASSERT_TRUE(ctl.connect(socket));
    const rig::Response r = ctl.call(rig::Op::Status, {}, 5000);
    rig::Reader in(r.body);
    const std::string json = in.text_string(rig::kMaxResponseFrame);
    for (const char* part :
         {"\"serial\": 20250001", "\"interface\": \"jov_usb\"", "\"serial\": 20250013",
          "\"interface\": \"jov_clhs\"", "\"name\": \"siso0\"", "\"name\": \"kaya0\"",
          "\"name\": \"dalsa0\"", "\"link\": \"up\""})
        EXPECT_NE(json.find(part), std::string::npos) << part;
    // As in the fixture's TearDown, serve must exit with code 0 when terminated.
    server.terminate();
    int code = -1;
    EXPECT_TRUE(server.wait(10000, &code));
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace qvr::sim::testing
