// A telegram answer longer than the transport's first 40-byte read arrives
// whole through Control_Command of jov_clhs loaded by name, over each
// vendor's simulated runtime and its way to the camera's command window: the
// programmer's version list (207 bytes) of each camera of the sample rig,
// byte for byte as the camera's firmware model gives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "sim/camera/camera.h"
#include "sim/rig/rig_file.h"
#include "tests/clhs/api/clhs_rig.h"
#include "tests/clhs/api/grab_machine.h"

namespace qvr::test {
namespace {

namespace t = qvr::telegram;

// The answer the camera's firmware model gives for `request`, from a camera
// made afresh from the sample rig's section of `serial`.
std::vector<std::uint8_t> firmware_answer(std::uint32_t serial, t::Request request) {
    const std::string file = std::string(QVR_SOURCE_DIR) + "/sim/rigs/sample.ini";
    sim::RigFileResult parsed = sim::load_rig_file(file);
    if (!parsed.rig)
        return {};
    for (const sim::CameraConfig& c : parsed.rig->cameras) {
        if (c.serial != serial)
            continue;
        sim::SimCamera camera(c, 0.0);
        request.seal();
        const sim::Outcome out = camera.execute(request.span(), 0);
        return out.kind == sim::Outcome::Kind::Answer ? out.answer : std::vector<std::uint8_t>{};
    }
    return {};
}

struct LongAnswerCase {
    const char* vendor;
    int number; // camera number of the sample rig's camera on that vendor's board
    std::uint32_t serial;
};

void PrintTo(const LongAnswerCase& c, std::ostream* os) {
    *os << c.vendor;
}

class LongAnswer : public ::testing::TestWithParam<LongAnswerCase> {};

TEST_P(LongAnswer, TheVersionListArrivesWhole) {
    const LongAnswerCase& c = GetParam();
    ClhsRig machine;
    ASSERT_TRUE(machine.ready());
    Jov jov;
    ASSERT_TRUE(jov.ready());
    void* handle = nullptr;
    ASSERT_EQ(jov.Open_Cam_Ext(static_cast<std::uint32_t>(c.number), &handle, nullptr), 0u)
        << machine.log_text();

    const std::vector<std::uint8_t> want =
        firmware_answer(c.serial, t::Request(t::GET_FIRMWARE_VERSIONS, 5));
    ASSERT_EQ(want.size(), t::kAnswerFirmwareVersions);
    // Twice: the first long answer learns how the port reads the window, the
    // second reads it the learned way.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        t::Request request(t::GET_FIRMWARE_VERSIONS, 5);
        std::vector<std::uint8_t> answer(t::kAnswerFirmwareVersions + 1, 0xEE);
        ASSERT_EQ(jov.Control_Command(handle, request.data(),
                                      static_cast<std::uint32_t>(request.size()), answer.data(),
                                      t::kAnswerFirmwareVersions),
                  0u)
            << machine.log_text();
        // The answer without its checksum byte, which the transport checked.
        for (std::size_t i = 0; i + 1 < want.size(); ++i)
            ASSERT_EQ(answer[i], want[i]) << "byte " << i;
        EXPECT_EQ(answer[want.size() - 1], 0xEE);
        EXPECT_EQ(answer[want.size()], 0xEE);
    }
    EXPECT_EQ(jov.Close_Cam(&handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachVendor, LongAnswer,
                         ::testing::Values(LongAnswerCase{"siso", 0, kSisoCamera},
                                           LongAnswerCase{"kaya", 1, kKayaCamera},
                                           LongAnswerCase{"dalsa", 2, kDalsaCamera}),
                         [](const ::testing::TestParamInfo<LongAnswerCase>& info) {
                             return std::string(info.param.vendor);
                         });

} // namespace
} // namespace qvr::test
