// Defect pixel correction: the defect list text, the sorting of its pixels
// into lists by which neighbours can be used, and the replacement of every
// listed pixel by the mean of its usable neighbours.
//
// A pixel position entry holds the column in its high 16 bits and the line in
// its low 16 bits, both counted from 0 on the sensor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvr::clhs {

inline constexpr std::size_t kDefectListSize = 65536;   // entries read, and calc_list
inline constexpr std::size_t kDefectClassSize = 1000;   // entries stored per class list
inline constexpr std::uint32_t kDefectEnd = 0xFFFFFFFF; // after the last used entry

constexpr std::uint32_t defect_entry(std::uint32_t column, std::uint32_t line) {
    return column << 16 | (line & 0xFFFF);
}
constexpr std::uint32_t defect_column(std::uint32_t entry) {
    return entry >> 16;
}
constexpr std::uint32_t defect_line(std::uint32_t entry) {
    return entry & 0xFFFF;
}

// The lists in the order the correction runs them. DEFECT_ALL is calc_list
// (all four neighbours usable); the others are the ten classes, named after
// what is missing (top: no upper neighbour; topright: only right and lower).
enum DefectList : int {
    DEFECT_ALL,
    DEFECT_TOP,
    DEFECT_BOTTOM,
    DEFECT_LEFT,
    DEFECT_RIGHT,
    DEFECT_LINEONLY,
    DEFECT_ROWONLY,
    DEFECT_TOPRIGHT,
    DEFECT_TOPLEFT,
    DEFECT_BOTTOMRIGHT,
    DEFECT_BOTTOMLEFT,
    DEFECT_LISTS
};

// The word naming a class in its "list full" message ("top", "line_only", ...).
const char* defect_class_word(DefectList list);
// The field name in the count messages ("calc_list_top", ..., "calc_list" for DEFECT_ALL).
const char* defect_list_name(DefectList list);

// Sensor region the list is sorted for: first and last column and line, all
// inclusive. From the four values the post-arm setup stores (x0 - 1, x1,
// y0 - 1, y1 of the camera, which counts from 1).
struct DefectRegion {
    int x0 = 0;
    int x1 = -1;
    int y0 = 0;
    int y1 = -1;
    static DefectRegion from_stored(std::uint16_t x0_minus_1, std::uint16_t x1,
                                    std::uint16_t y0_minus_1, std::uint16_t y1) {
        return {x0_minus_1, x1 - 1, y0_minus_1, y1 - 1};
    }
};

// Reads a defect list: lines split at every '\n' and '\r'; a line that starts
// with "<column>; <line>" (C "%d; %d") gives one entry, other lines and lines
// whose numbers lie outside 0 ... 65535 are skipped. Stores at most
// out.size() entries; returns how many.
std::size_t parse_defect_list(std::string_view text, std::span<std::uint32_t> out);

struct DefectSorting {
    // Entries given to each list; a class may be given more than it stores.
    std::array<std::uint32_t, DEFECT_LISTS> given{};
    // Entries dropped as outside the region, by the first bound they break.
    std::uint32_t below_y0 = 0;
    std::uint32_t above_y1 = 0;
    std::uint32_t below_x0 = 0;
    std::uint32_t above_x1 = 0;

    std::uint32_t stored(DefectList list, std::size_t capacity) const {
        return given[list] < capacity ? given[list] : static_cast<std::uint32_t>(capacity);
    }
};

// Sorts `entries` (in the file's order, which is not changed) into the lists.
// Each list is first filled with kDefectEnd, then receives its entries up to
// its size; lists[DEFECT_ALL] should hold entries.size() values, the class
// lists kDefectClassSize. The neighbour tests expect the file to list pixels
// by line and, within a line, by column.
DefectSorting sort_defects(std::span<const std::uint32_t> entries, const DefectRegion& region,
                           const std::array<std::span<std::uint32_t>, DEFECT_LISTS>& lists);

// Replaces every listed pixel of `image` (width x lines pixels, the region's
// first pixel at index 0) by the mean of the neighbours its list uses, with
// integer division. Lists run in order, each up to its first kDefectEnd; a
// pixel corrected earlier serves, corrected, as a neighbour later. A pixel
// that lies, or whose chosen neighbours lie, outside the image is left alone.
void correct_defects(std::span<std::uint16_t> image, int width, int lines,
                     const DefectRegion& region,
                     const std::array<std::span<const std::uint32_t>, DEFECT_LISTS>& lists);

} // namespace qvr::clhs
