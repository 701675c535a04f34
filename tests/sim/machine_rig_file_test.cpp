// Rig files with a Camera Link HS machine: PCI devices, boards, services,
// cables and camera keys, the rig files shipped in sim/rigs, and what
// mistakes are told.
#include <filesystem>

#include "sim/camera/version_record.h"
#include "sim/rig/rig_file.h"
#include "tests/sim/rig_fixture.h"

#ifndef QVR_SOURCE_DIR
#error "QVR_SOURCE_DIR names the source tree"
#endif

namespace qvr::sim::testing {
namespace {

// Sections are ordered so that the PCI list is [pci], kaya0, siso0, and cable1 comes before
// cable0, which lets the test check file order against port numbers.
constexpr const char* kMachine = R"(
[rig]
time_scale = 0

[service]
name = Siso Generic Service
state = running

[pci]
vendor = 0x12EC
device = 0x0016

[board]
name = kaya0
vendor = kaya
second_open = refuse
max_links = 2

[board]
name = siso0
vendor = siso
device = 0x758
problem = yes
serial = 4242
applet = Acq_SingleCLHSx2AreaRAW
dma_count = 1

[camera]
serial = 9001
interface = jov_clhs
cable1 = siso0:0
cable0 = kaya0:3
configs = 1, 0x0000001100000001, 0
actual_config = 1
pixel_type = mono10p
alignment = lsb
image_width = 320
meta_mode = 1
meta_size = 600
hwio = in 1, CLHS trigger
unsupported = 0x0211, 0x0A11
stuck = 1:2:300, 5:6:7
roi = 1, 1, 100, 50
readout = centre-out
lanes = 2
pattern = static

[camera]
serial = 9002
interface = jov_usb
)";

TEST(MachineRigFile, MachineKeysAndDefaults) {
    const RigFileResult r = parse_rig_text(kMachine, "m.ini", "");
    ASSERT_TRUE(r.rig) << r.error;
    const MachineConfig& m = r.rig->machine;

    // PCI order is the file order of [pci] and [board] sections.
    ASSERT_EQ(m.pci.size(), 3u);
    EXPECT_EQ(m.pci[0].vendor, 0x12EC);
    // A plain [pci] section has no board index.
    EXPECT_FALSE(m.pci[0].board);
    EXPECT_EQ(m.pci[1].vendor, 0x1D2A);
    EXPECT_EQ(m.pci[1].device, 0x1000); // the KAYA default
    // Board index 0 is kaya0, the first [board] section.
    EXPECT_EQ(m.pci[1].board, 0u);
    EXPECT_EQ(m.pci[2].vendor, 0x1AE8);
    EXPECT_EQ(m.pci[2].device, 0x758);
    EXPECT_TRUE(m.pci[2].problem);

    ASSERT_EQ(m.boards.size(), 2u);
    const BoardConfig& kaya = m.boards[0];
    EXPECT_EQ(kaya.vendor, Vendor::Kaya);
    // Neither board sets ports, so 4 here and 2 for siso0 are vendor defaults.
    EXPECT_EQ(kaya.ports, 4u);
    EXPECT_EQ(kaya.pci_index, 1u);
    EXPECT_EQ(kaya.value("max_links"), "2");
    EXPECT_EQ(kaya.value("second_open"), "refuse");
    EXPECT_EQ(kaya.value("display_name"), "Komodo CLHS");
    // The device id 0x1000 appears as its decimal value, 4096.
    EXPECT_EQ(kaya.value("pid"), "4096"); // its PCI device id
    // value() gives an empty string for a key that belongs to another vendor.
    EXPECT_EQ(kaya.value("applet"), "");  // not a KAYA key
    const BoardConfig& siso = m.boards[1];
    EXPECT_EQ(siso.ports, 2u);
    EXPECT_EQ(siso.serial, 4242u);
    EXPECT_EQ(siso.value("applet"), "Acq_SingleCLHSx2AreaRAW");
    EXPECT_EQ(siso.value("dma_count"), "1");
    EXPECT_EQ(siso.value("fg_format"), "0");
    EXPECT_EQ(siso.value("command_feature"), ""); // a DALSA key

    ASSERT_EQ(m.services.size(), 1u);
    EXPECT_EQ(m.services[0].state, ServiceRun::Running);

    // Cables keep file order: cable1 (siso0:0, board 1) comes first, then cable0 (kaya0:3, board
    // 0).
    ASSERT_EQ(m.cables.size(), 2u);
    EXPECT_EQ(m.cables[0].camera_port, 1u);
    EXPECT_EQ(m.cables[0].board, 1u);
    EXPECT_EQ(m.cables[1].camera_port, 0u);
    EXPECT_EQ(m.cables[1].board, 0u);
    EXPECT_EQ(m.cables[1].board_port, 3u);

    const CameraConfig& cam = r.rig->cameras[0];
    ASSERT_TRUE(cam.clhs);
    const ClhsConfig& h = *cam.clhs;
    // The highest cable is cable1, so 1 + 1 = 2 camera ports.
    EXPECT_EQ(h.camera_ports, 2u); // from the highest cable
    // The entry written as 1 is expected as clhs_config_entry(1), while the full 64-bit entry and
    // 0 are kept as written.
    EXPECT_EQ(h.configs,
              (std::vector<std::uint64_t>{clhs_config_entry(1), 0x0000001100000001ull, 0}));
    EXPECT_EQ(h.actual_config, 1u);
    EXPECT_EQ(h.pixel_type, pixel_type::Mono10p);
    EXPECT_TRUE(h.lsb_aligned);
    EXPECT_EQ(h.image_width, 320u);
    // hwio is split at commas, with blanks around each item dropped.
    EXPECT_EQ(h.hwio, (std::vector<std::string>{"in 1", "CLHS trigger"}));
    EXPECT_EQ(h.unsupported, (std::vector<std::uint16_t>{0x0211, 0x0A11}));
    ASSERT_EQ(h.stuck.size(), 2u);
    // "1:2:300" is read as x 1, y 2, value 300.
    EXPECT_EQ(h.stuck[0].x, 1u);
    EXPECT_EQ(h.stuck[0].value, 300);
    ASSERT_TRUE(h.roi);
    // Index 3 of roi is y1, the fourth number of "1, 1, 100, 50".
    EXPECT_EQ((*h.roi)[3], 50);
    EXPECT_EQ(h.readout, Readout::CentreOut);
    EXPECT_EQ(h.pattern, Pattern::Static);
    EXPECT_EQ(cam.timing.restart_delay_us, 100'000u); // CLHS cameras keep a restart answer readable
    EXPECT_FALSE(r.rig->cameras[1].clhs);
    // The USB camera keeps a restart delay of 0, unlike the CLHS one.
    EXPECT_EQ(r.rig->cameras[1].timing.restart_delay_us, 0u);
}

// Every .ini in sim/rigs must parse, and each cable must point at a camera with CLHS settings.
TEST(MachineRigFile, EveryShippedRigLoads) {
    const std::string folder = std::string(QVR_SOURCE_DIR) + "/sim/rigs";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".ini")
            continue;
        ++count;
        const RigFileResult r = load_rig_file(entry.path().string());
        EXPECT_TRUE(r.rig) << r.error;
        if (!r.rig)
            continue;
        // Every cabled camera is a CLHS camera, and every board carries one.
        for (const CableConfig& c : r.rig->machine.cables)
            EXPECT_TRUE(r.rig->cameras[c.camera].clhs) << entry.path();
    }
    // At least two rig files are required, so an empty or misplaced folder fails the test.
    EXPECT_GE(count, 2u) << "no rig files in " << folder;

    const RigFileResult sample = load_rig_file(folder + "/sample.ini");
    ASSERT_TRUE(sample.rig) << sample.error;
    const MachineConfig& m = sample.rig->machine;
    ASSERT_EQ(m.boards.size(), 3u);
    EXPECT_EQ(m.boards[0].vendor, Vendor::Siso);
    EXPECT_EQ(m.boards[1].vendor, Vendor::Kaya);
    EXPECT_EQ(m.boards[2].vendor, Vendor::Dalsa);
    // 1-port on Silicon Software, 4-port on KAYA, 1-port on DALSA; the
    // programmer's sample camera model with its devices.
    const std::uint32_t ports[] = {1, 4, 1};
    // The sample's first camera is the USB model; each CLHS camera is compared against its type
    // and devices.
    const CameraConfig& usb = sample.rig->cameras[0];
    // For each board, this counts its cables and keeps the camera on the last one found; all of a
    // board's cables are expected to reach one camera whose port count matches.
    for (std::size_t b = 0; b < 3; ++b) {
        std::size_t cables = 0;
        const CameraConfig* cam = nullptr;
        for (const CableConfig& c : m.cables) {
            if (c.board == b) {
                ++cables;
                cam = &sample.rig->cameras[c.camera];
            }
        }
        ASSERT_NE(cam, nullptr);
        EXPECT_EQ(cables, ports[b]);
        // cam->clhs is dereferenced unchecked, relying on the check in the loop above that cabled
        // cameras are CLHS.
        EXPECT_EQ(cam->clhs->camera_ports, ports[b]);
        EXPECT_EQ(cam->type, usb.type);
        ASSERT_EQ(cam->devices.size(), usb.devices.size());
        for (std::size_t d = 0; d < usb.devices.size(); ++d) {
            const DeviceConfig& mine = cam->devices[d];
            const DeviceConfig& model = usb.devices[d];
            EXPECT_EQ(mine.devcode, model.devcode);
            EXPECT_EQ(mine.size, model.size);
            EXPECT_EQ(mine.needs_validation, model.needs_validation);
            // Versions are compared as reported_version gives them from each device's initial
            // state, not as raw fields.
            EXPECT_EQ(reported_version(*mine.initial, mine),
                      reported_version(*model.initial, model))
                << mine.name;
        }
    }
}

TEST(MachineRigFile, MistakesAreReportedWithTheirLine) {
    const std::string board = "[board]\nname = b\nvendor = siso\n";         // lines 1-3
    const std::string cam = "[camera]\nserial = 1\ninterface = jov_clhs\n"; // 3 lines
    const std::string cam2 = "[camera]\nserial = 2\ninterface = jov_clhs\n";
    struct Case {
        std::string text;
        std::string line;
        const char* snippet;
    } cases[] = {
        {"[pci]\nvendor = 0x1AE8\n" + cam, "t.ini:1:", "vendor and device"},
        {"[pci]\nvendor = 0x1AE8\ndevice = 0x10000\n", "t.ini:3:", "device"},
        {"[pci]\ncolour = red\n", "t.ini:2:", "unknown key"},
        {"[board]\nvendor = siso\n" + cam, "t.ini:1:", "without name"},
        {"[board]\nname = b\n" + cam, "t.ini:1:", "vendor missing"},
        {"[board]\nname = b c\n", "t.ini:2:", "letters, digits"},
        {"[board]\nname = b\nvendor = matrox\n", "t.ini:3:", "siso, kaya or dalsa"},
        {board + "ports = 9\n", "t.ini:4:", "ports"},
        {board + "display_name = x\n" + cam, "t.ini:4:", "for a siso board"},
        {board + "dma_count = two\n" + cam, "t.ini:4:", "expected a number"},
        {"[board]\nname = b\nvendor = kaya\nsecond_open = maybe\n" + cam,
         "t.ini:4:", "allow|refuse"},
        {board + board + cam, "t.ini:4:", "used twice"},
        {"[board]\nname = d\nvendor = dalsa\ncommand_feature = CntrlCmd\n" + cam,
         "t.ini:4:", "command_feature"},
        {"[service]\nname = s\n" + cam, "t.ini:1:", "name and state"},
        {"[service]\nname = s\nstate = paused\n", "t.ini:3:", "running or stopped"},
        {"[service]\nname = ../s\n", "t.ini:2:", "without '/'"},
        {board + cam + "cable0 = b2:0\n", "t.ini:7:", "no board b2"},
        {board + cam + "cable0 = b:2\n", "t.ini:7:", "ports 0 to 1"},
        {board + cam + "cable0 = b\n", "t.ini:7:", "BOARD:PORT"},
        {board + cam + "cable0 = b:0\n" + cam2 + "cable0 = b:0\n",
         "t.ini:11:", "two cables on b:0"},
        {board + cam + "cable2 = b:0\ncamera_ports = 2\n", "t.ini:7:", "camera ports 0 to 1"},
        {cam + "configs = 9\n", "t.ini:4:", "configs"},
        {cam + "actual_config = 32\n", "t.ini:4:", "actual_config"},
        {cam + "pixel_type = rgb24\n", "t.ini:4:", "pixel_type"},
        {cam + "alignment = middle\n", "t.ini:4:", "msb or lsb"},
        {cam + "roi = 1, 2, 3\n", "t.ini:4:", "x0, y0, x1, y1"},
        {cam + "stuck = 1:2\n", "t.ini:4:", "x:y:value"},
        {cam + "port_ids = 0, 1\n", "t.ini:1:", "more ids than camera ports"},
        {cam + "readout = spiral\n", "t.ini:4:", "readout"},
        // Frames the generator cannot make, in any configuration of the list.
        {cam + "readout = centre-out\n", "t.ini:1:", "frames:"},
        {cam + "width = 16\nheight = 16\nstuck = 20:0:1\n", "t.ini:1:", "frames:"},
        {cam + "pixel_type = 0x01234567\n", "t.ini:1:", "frames:"},
        {"[camera]\nserial = 1\ncable0 = b:0\n", "t.ini:3:", "interface = jov_clhs"},
        {"[camera]\nserial = 1\nconfigs = 1\ninterface = jov_usb\n",
         "t.ini:3:", "interface = jov_clhs"},
    };
    // Each error must start with "t.ini:N:" (rfind at 0 is a prefix test) and contain the snippet;
    // missing keys and whole-camera frame checks report the section's first line.
    for (const Case& c : cases) {
        const RigFileResult r = parse_rig_text(c.text, "t.ini", "");
        EXPECT_FALSE(r.rig) << c.text;
        EXPECT_EQ(r.error.rfind(c.line, 0), 0u) << c.text << "\n -> " << r.error;
        EXPECT_NE(r.error.find(c.snippet), std::string::npos) << c.text << "\n -> " << r.error;
    }
    // Two CLHS cameras never clash on a "board": they hang on cables.
    EXPECT_TRUE(parse_rig_text(board + cam + cam2, "t.ini", "").rig);
}

} // namespace
} // namespace qvr::sim::testing
