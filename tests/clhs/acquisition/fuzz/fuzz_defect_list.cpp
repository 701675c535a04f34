// Fuzz target of the defect list: any text read as a list, sorted for a
// region taken from its first bytes, and corrected in an image that may be
// smaller than the region. Sanitizers catch any access outside the image;
// the checks below hold the invariants the correction relies on.
#include "clhs/acquisition/gs_defects.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace qvr::clhs;

namespace {

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint32_t> entries(512);
    const std::size_t n = parse_defect_list(text, entries);
    require(n <= entries.size());
    entries.resize(n);

    // Region and image from the first bytes: small, so lists hit the edges.
    auto byte = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
    const auto x0 = static_cast<std::uint16_t>(byte(0) % 8);
    const auto y0 = static_cast<std::uint16_t>(byte(1) % 8);
    const auto x1 = static_cast<std::uint16_t>(x0 + byte(2) % 40);
    const auto y1 = static_cast<std::uint16_t>(y0 + byte(3) % 40);
    const int width = 1 + byte(4) % 40;
    const int lines = 1 + byte(5) % 40;
    const DefectRegion region = DefectRegion::from_stored(x0, x1, y0, y1);

    std::vector<std::uint32_t> all(n + 1);
    std::array<std::array<std::uint32_t, kDefectClassSize>, DEFECT_LISTS - 1> classes{};
    std::array<std::span<std::uint32_t>, DEFECT_LISTS> lists;
    lists[DEFECT_ALL] = all;
    for (int k = 1; k < DEFECT_LISTS; ++k) {
        lists[k] = classes[k - 1];
    }
    const DefectSorting sorted = sort_defects(entries, region, lists);

    std::uint32_t placed = sorted.below_y0 + sorted.above_y1 + sorted.below_x0 + sorted.above_x1;
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> stored;
    for (int k = 0; k < DEFECT_LISTS; ++k) {
        placed += sorted.given[k];
        const std::uint32_t count = sorted.stored(static_cast<DefectList>(k), lists[k].size());
        stored[k] = std::span<const std::uint32_t>(lists[k].data(), count);
        for (const std::uint32_t e : stored[k]) {
            const int x = static_cast<int>(defect_column(e));
            const int y = static_cast<int>(defect_line(e));
            require(x >= region.x0 && x <= region.x1 && y >= region.y0 && y <= region.y1);
        }
    }
    require(placed == n);

    std::vector<std::uint16_t> image(static_cast<std::size_t>(width) * lines, 100);
    correct_defects(image, width, lines, region, stored);
    for (const std::uint16_t p : image) {
        require(p == 100); // means of equal neighbours
    }
    return 0;
}
