/*
 * Turns defect list text into packed pixel entries, sorts those entries into the eleven correction
 * lists for one region, and corrects an image from those lists. parse_defect_list keeps the file's
 * order. sort_defects then builds a NeighbourIndex over all parsed entries, inside the region or
 * not, so classify can ask whether the pixel above or below is itself listed. It writes each
 * in-region entry to the list whose neighbours stay usable. correct_defects walks the lists in
 * enum order and takes each list's neighbours and divisor from kNeighbours, whose rows follow the
 * DefectList order.
 */
#include "clhs/acquisition/gs_defects.h"

#include "common/number.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace qvr::clhs {

namespace {

// Both tables are indexed by DefectList, so their order must follow the enum; the accessors below
// return an empty string for any other index.
constexpr std::array<const char*, DEFECT_LISTS> kClassWords = {
    "all",      "top",      "bottom",  "left",        "right",     "line_only",
    "row_only", "topright", "topleft", "bottomright", "bottomleft"};
constexpr std::array<const char*, DEFECT_LISTS> kListNames = {
    "calc_list",         "calc_list_top",         "calc_list_bottom",    "calc_list_left",
    "calc_list_right",   "calc_list_lineonly",    "calc_list_rowonly",   "calc_list_topright",
    "calc_list_topleft", "calc_list_bottomright", "calc_list_bottomleft"};

// Lines are already split at '\r' and '\n' before parsing, so only the other blanks need skipping.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
    while (at < s.size() && is_blank(s[at])) {
        ++at;
    }
    return at;
}

// A number as "%d" reads it at `at` (blanks first); empty when there is none,
// or when it cannot name a column or line.
std::optional<std::uint32_t> read_coordinate(std::string_view line, std::size_t* at) {
    // *at moves only on success, so a failed read leaves the caller's position alone. A sign with
    // value 0 passes; any other negative, an overflow or a value above 65535 is refused, so each
    // coordinate fits the 16 bits of an entry.
    std::size_t pos = skip_blanks(line, *at);
    const NumberScan n = scan_int(line.substr(pos), 10);
    if (n.used == 0 || n.overflow || (n.negative && n.value != 0) || n.value > 0xFFFF) {
        return std::nullopt;
    }
    *at = pos + n.used;
    return static_cast<std::uint32_t>(n.value);
}

// The ';' must follow the column directly, since read_coordinate skips blanks only before a
// number; blanks may precede the line number, and text after it is ignored. Example: "12; 7" gives
// defect_entry(12, 7) = 12 * 65536 + 7 = 786439, while "12 ; 7" is skipped.
std::optional<std::uint32_t> parse_line(std::string_view line) {
    std::size_t at = 0;
    const auto column = read_coordinate(line, &at);
    if (!column || at >= line.size() || line[at] != ';') {
        return std::nullopt;
    }
    ++at;
    const auto row = read_coordinate(line, &at);
    if (!row) {
        return std::nullopt;
    }
    return defect_entry(*column, *row);
}

// Answers the neighbour questions of the class sorting for every entry
// without walking the list: two sorted indexes of (key, position) pairs.
//
// Up: searching backwards from E[i-1], an entry (x, y-1) is found unless an
// entry on line y-2 comes first. So it is found exactly when the last
// (x, y-1) before i lies behind the last line-(y-2) entry before i. Down
// mirrors this with the first entries after i.
class NeighbourIndex {
public:
    // Each key holds the looked-up value in its high 32 bits and the entry's position in the low
    // 32. After sorting, the positions for one value lie together in ascending order, so one
    // binary search finds the nearest one before or after any position.
    explicit NeighbourIndex(std::span<const std::uint32_t> entries) : entries_(entries) {
        by_line_.reserve(entries.size());
        by_entry_.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            by_line_.push_back(key(defect_line(entries[i]), i));
            by_entry_.push_back(key(entries[i], i));
        }
        std::sort(by_line_.begin(), by_line_.end());
        std::sort(by_entry_.begin(), by_entry_.end());
    }

    bool up_defective(std::size_t i) const {
        const std::uint32_t x = defect_column(entries_[i]);
        const std::uint32_t y = defect_line(entries_[i]);
        // Example: with entries (5,3), (5,4) in that order and i = 1, no line-2 entry precedes, so
        // stop = -1; (5,3) sits at 0, so hit = 0 > -1 and the pixel above counts as defective.
        const std::int64_t stop = last_before(by_line_, (y - 2) & 0xFFFF, i);
        const std::int64_t hit = last_before(by_entry_, defect_entry(x, y - 1), i);
        return hit > stop;
    }
    bool down_defective(std::size_t i) const {
        const std::uint32_t x = defect_column(entries_[i]);
        const std::uint32_t y = defect_line(entries_[i]);
        // When neither key occurs after i, both sides equal the entry count and hit < stop is
        // false. For i = 0 in the same example, (5,4) is found at 1 and no line-5 entry follows,
        // so 1 < 2 holds.
        const std::int64_t stop = first_after(by_line_, (y + 2) & 0xFFFF, i);
        const std::int64_t hit = first_after(by_entry_, defect_entry(x, y + 1), i);
        return hit < stop;
    }

private:
    static std::uint64_t key(std::uint32_t k, std::size_t i) {
        return static_cast<std::uint64_t>(k) << 32 | static_cast<std::uint32_t>(i);
    }
    // Position of the last entry with key k before i; -1 when none.
    static std::int64_t last_before(const std::vector<std::uint64_t>& index, std::uint32_t k,
                                    std::size_t i) {
        // lower_bound on (k, i) stops at the first pair not below it, so the pair just before, if
        // it carries k, has the largest position under i; i itself is never returned.
        auto it = std::lower_bound(index.begin(), index.end(), key(k, i));
        if (it == index.begin() || (*(it - 1) >> 32) != k) {
            return -1;
        }
        return static_cast<std::int64_t>(*(it - 1) & 0xFFFFFFFFu);
    }
    // Position of the first entry with key k after i; the entry count when none.
    std::int64_t first_after(const std::vector<std::uint64_t>& index, std::uint32_t k,
                             std::size_t i) const {
        // upper_bound passes over (k, i) itself, so the first pair found with key k has the
        // smallest position above i.
        auto it = std::upper_bound(index.begin(), index.end(), key(k, i));
        if (it == index.end() || (*it >> 32) != k) {
            return static_cast<std::int64_t>(entries_.size());
        }
        return static_cast<std::int64_t>(*it & 0xFFFFFFFFu);
    }

    std::span<const std::uint32_t> entries_;
    std::vector<std::uint64_t> by_line_;
    std::vector<std::uint64_t> by_entry_;
};

// The list an entry inside the region goes to.
DefectList classify(const NeighbourIndex& index, std::span<const std::uint32_t> entries,
                    std::size_t i, const DefectRegion& r) {
    // left and right look only at the adjacent list entries and compare their columns, so they
    // rely on the line-then-column order the header asks of the file.
    const std::uint32_t e = entries[i];
    const int x = static_cast<int>(defect_column(e));
    const int y = static_cast<int>(defect_line(e));
    const bool left = i > 0 && defect_column(entries[i - 1]) == ((defect_column(e) - 1) & 0xFFFF);
    const bool right = i + 1 < entries.size() &&
                       defect_column(entries[i + 1]) == ((defect_column(e) + 1) & 0xFFFF);

    bool top = false;
    bool bottom = false;
    // The region's first and last lines decide first. Only between them do listed pixels above and
    // below count, and an upper defect is chosen before a lower one.
    if (y == r.y0) {
        top = true;
    } else if (y == r.y1) {
        bottom = true;
    } else if (index.up_defective(i)) {
        top = true;
    } else if (index.down_defective(i)) {
        bottom = true;
    }

    // With the upper neighbour gone, the region's edge columns, a listed lower pixel and then
    // listed left or right pixels remove further neighbours; a pixel missing both up and down
    // keeps only left and right.
    if (top) {
        if (x == r.x0)
            return DEFECT_TOPRIGHT;
        if (x == r.x1)
            return DEFECT_TOPLEFT;
        if (index.down_defective(i))
            return DEFECT_LINEONLY;
        if (left)
            return DEFECT_TOPRIGHT;
        if (right)
            return DEFECT_TOPLEFT;
        return DEFECT_TOP;
    }
    // Worked case: (5,3) followed by (5,4) in region 0..9 x 0..9 gives (5,3) DEFECT_BOTTOM,
    // averaged from up, left and right, and (5,4) DEFECT_TOP, averaged from left, down and right.
    if (bottom) {
        if (x == r.x0)
            return DEFECT_BOTTOMRIGHT;
        if (x == r.x1)
            return DEFECT_BOTTOMLEFT;
        if (y == r.y0 || index.up_defective(i))
            return DEFECT_LINEONLY;
        if (left)
            return DEFECT_BOTTOMRIGHT;
        if (right)
            return DEFECT_BOTTOMLEFT;
        return DEFECT_BOTTOM;
    }
    // With both vertical neighbours usable, a loss on the left together with one on the right
    // leaves only up and down.
    if (x == r.x0 || left) {
        return (x == r.x1 || right) ? DEFECT_ROWONLY : DEFECT_LEFT;
    }
    if (x == r.x1 || right) {
        return DEFECT_RIGHT;
    }
    return DEFECT_ALL;
}

// Which neighbours each list averages, and the divisor.
struct Neighbours {
    // count is the divisor and equals the number of true flags in its row.
    bool up, down, left, right;
    std::uint32_t count;
};
constexpr std::array<Neighbours, DEFECT_LISTS> kNeighbours = {{
    {true, true, true, true, 4},   // calc_list
    {false, true, true, true, 3},  // top: left + down + right
    {true, false, true, true, 3},  // bottom: up + left + right
    {true, true, false, true, 3},  // left: up + down + right
    {true, true, true, false, 3},  // right: up + down + left
    {false, false, true, true, 2}, // lineonly: left + right
    {true, true, false, false, 2}, // rowonly: up + down
    {false, true, false, true, 2}, // topright: right + down
    {false, true, true, false, 2}, // topleft: left + down
    {true, false, false, true, 2}, // bottomright: right + up
    {true, false, true, false, 2}, // bottomleft: left + up
}};

} // namespace

const char* defect_class_word(DefectList list) {
    return list >= 0 && list < DEFECT_LISTS ? kClassWords[list] : "";
}

const char* defect_list_name(DefectList list) {
    return list >= 0 && list < DEFECT_LISTS ? kListNames[list] : "";
}

// Each '\r' and '\n' ends a line on its own, so "\r\n" yields an extra empty line that parse_line
// rejects. The loop runs once more at start == text.size() to read a last line without a break. It
// stops early once out is full, and empty text gives 0.
std::size_t parse_defect_list(std::string_view text, std::span<std::uint32_t> out) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size() && count < out.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (const auto entry = parse_line(text.substr(start, end - start))) {
            out[count++] = *entry;
        }
        start = end + 1;
    }
    return count;
}

DefectSorting sort_defects(std::span<const std::uint32_t> entries, const DefectRegion& region,
                           const std::array<std::span<std::uint32_t>, DEFECT_LISTS>& lists) {
    // The kDefectEnd fill marks where correct_defects must stop in every list, including lists
    // that receive nothing this time.
    for (const auto& list : lists) {
        std::fill(list.begin(), list.end(), kDefectEnd);
    }
    DefectSorting result;
    const NeighbourIndex index(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int x = static_cast<int>(defect_column(entries[i]));
        const int y = static_cast<int>(defect_line(entries[i]));
        // An entry outside the region is counted only under the first bound it breaks, in the
        // order y0, y1, x0, x1, and is never stored.
        if (y < region.y0) {
            ++result.below_y0;
            continue;
        }
        if (y > region.y1) {
            ++result.above_y1;
            continue;
        }
        if (x < region.x0) {
            ++result.below_x0;
            continue;
        }
        if (x > region.x1) {
            ++result.above_x1;
            continue;
        }
        const DefectList target = classify(index, entries, i, region);
        // given counts every entry handed to a list, even past its span, so stored() can report
        // how many were kept; a list keeps only as many entries as its span holds.
        const std::uint32_t n = result.given[target]++;
        if (n < lists[target].size()) {
            lists[target][n] = entries[i];
        }
    }
    return result;
}

void correct_defects(std::span<std::uint16_t> image, int width, int lines,
                     const DefectRegion& region,
                     const std::array<std::span<const std::uint32_t>, DEFECT_LISTS>& lists) {
    if (width <= 0 || lines <= 0) {
        return;
    }
    // lines is capped at the image's whole lines, so every index below stays inside image.
    // Example: 1000 pixels at width 300 allow 3 lines.
    lines = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(lines),
                                                   image.size() / static_cast<std::size_t>(width)));
    std::uint16_t* px = image.data();
    for (int l = 0; l < DEFECT_LISTS; ++l) {
        const Neighbours n = kNeighbours[l];
        for (const std::uint32_t e : lists[l]) {
            if (e == kDefectEnd) {
                break;
            }
            // Entries are sensor positions; subtracting the region's first column and line gives
            // the position in the image.
            const int c = static_cast<int>(defect_column(e)) - region.x0;
            const int y = static_cast<int>(defect_line(e)) - region.y0;
            // A pixel is skipped when it, or any neighbour its list uses, would fall outside the
            // image, so no read wraps across a line or leaves the buffer.
            if (c < 0 || c >= width || y < 0 || y >= lines || (n.up && y < 1) ||
                (n.down && y + 1 >= lines) || (n.left && c < 1) || (n.right && c + 1 >= width)) {
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(y) * width + c;
            // Four 16-bit values cannot overflow 32 bits. Example: for DEFECT_TOP with left 100,
            // down 120 and right 110, the pixel becomes 330 / 3 = 110.
            std::uint32_t sum = 0;
            if (n.up)
                sum += px[at - width];
            if (n.down)
                sum += px[at + width];
            if (n.left)
                sum += px[at - 1];
            if (n.right)
                sum += px[at + 1];
            px[at] = static_cast<std::uint16_t>(sum / n.count);
        }
    }
}

} // namespace qvr::clhs
