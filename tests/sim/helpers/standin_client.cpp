// Helper process of the multi-process tests: loads a stand-in interface
// library by its ".dll" name, opens a camera and writes and reads back its
// EEPROM for a number of rounds.
//
//   sim_helper_standin_client DLL BOARD ROUNDS PATTERN
//
// Exit codes: 0 every round read back what it wrote; 2 bad arguments;
// 10 library not loaded; 11 camera not opened; 12 a telegram failed;
// 13 data read back differs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/qvr_telegram.h"
#include "tests/sim/jov_binding.h"

namespace t = qvr::telegram;

namespace {

bool send(const qvr::sim::testing::JovLibrary& lib, void* h, t::Request r,
          std::vector<std::uint8_t>& answer, std::size_t answer_size) {
    answer.assign(answer_size, 0);
    const std::uint32_t e = lib.command(h, r.data(), static_cast<std::uint32_t>(r.size()),
                                        answer.data(), static_cast<std::uint32_t>(answer.size()));
    if (e != 0)
        std::fprintf(stderr, "command 0x%04x failed: 0x%08x\n", r.command(), e);
    return e == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string dll = argv[1];
    const auto board = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const int rounds = std::atoi(argv[3]);
    const auto pattern = static_cast<std::uint8_t>(std::strtoul(argv[4], nullptr, 0));

    qvr::sim::testing::JovLibrary lib;
    std::string reason;
    if (!lib.load(dll, &reason)) {
        std::fprintf(stderr, "%s: %s\n", dll.c_str(), reason.c_str());
        return 10;
    }
    void* h = nullptr;
    if (lib.open(board, &h) != 0)
        return 11;
    std::vector<std::uint8_t> answer;
    if (!send(lib, h, t::Request(0x0403, 13), answer, t::kAnswerDeviceCommand))
        return 12;
    for (int i = 0; i < rounds; ++i) {
        const std::uint32_t addr = static_cast<std::uint32_t>(i % 64) * 32;
        std::vector<std::uint8_t> data(32);
        for (std::size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<std::uint8_t>(pattern + i + k);
        t::Request w(t::WRITE_EEPROM, 13 + data.size());
        w.u32(4, addr).u32(8, addr + 31).bytes(12, data);
        t::Request r(t::READ_EEPROM, 13);
        r.u32(4, addr).u32(8, addr + 31);
        if (!send(lib, h, w, answer, t::kAnswerWrite) || !send(lib, h, r, answer, t::kAnswerRead))
            return 12;
        for (std::size_t k = 0; k < data.size(); ++k)
            if (answer[12 + k] != data[k])
                return 13;
    }
    if (!send(lib, h, t::Request(t::CLOSE_DEVICE, 13), answer, t::kAnswerDeviceCommand))
        return 12;
    return lib.close(&h) == 0 ? 0 : 12;
}
