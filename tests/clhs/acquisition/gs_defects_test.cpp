// Defect pixels: reading the list, sorting it into neighbour classes, and
// replacing the pixels.
#include "clhs/acquisition/gs_defects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace qvr::clhs;

namespace {

using Lists = std::array<std::vector<std::uint32_t>, DEFECT_LISTS>;

// Result of one sort_defects run as the tests read it: the class lists copied out of their
// storage, next to the counts the call returned.
struct Sorted {
    Lists lists; // each cut at its first end marker
    DefectSorting result;
};

// Runs sort_defects on scratch storage and reads back what it wrote. Every slot starts as
// 0x12345678, so a list left without its end marker carries filler into the copy and fails the
// comparison. The DEFECT_ALL slot gets one place per entry, and at least one so its span is never
// empty. Each other class gets kDefectClassSize places.
Sorted sort(const std::vector<std::uint32_t>& entries, const DefectRegion& region) {
    Lists storage;
    std::array<std::span<std::uint32_t>, DEFECT_LISTS> spans;
    for (int k = 0; k < DEFECT_LISTS; ++k) {
        storage[k].assign(k == DEFECT_ALL ? std::max<std::size_t>(entries.size(), 1)
                                          : kDefectClassSize,
                          0x12345678u);
        // The spans alias storage, so what sort_defects writes through them is read back from
        // storage below.
        spans[k] = storage[k];
    }
    Sorted s;
    s.result = sort_defects(entries, region, spans);
    for (int k = 0; k < DEFECT_LISTS; ++k) {
        // A class that filled every place has no room for a marker; find then returns end and the
        // whole storage is kept, e.g. all 1000 entries of a full class.
        auto end = std::find(storage[k].begin(), storage[k].end(), kDefectEnd);
        s.lists[k].assign(storage[k].begin(), end);
    }
    return s;
}

// The list each entry went to.
std::map<std::uint32_t, DefectList> placement(const Sorted& s) {
    // Maps each entry value to the list it was found in. If one value shows up in several lists,
    // the higher list number wins, so the tables use distinct entries.
    std::map<std::uint32_t, DefectList> where;
    for (int k = 0; k < DEFECT_LISTS; ++k) {
        for (std::uint32_t e : s.lists[k]) {
            where[e] = static_cast<DefectList>(k);
        }
    }
    return where;
}

// Shorthand for defect_entry with the column first and the line second, the order in which the
// list lines and tables give them.
std::uint32_t E(std::uint32_t column, std::uint32_t line) {
    return defect_entry(column, line);
}

// The sorting written plainly: the backward and forward searches walk the list.
Lists sort_plainly(const std::vector<std::uint32_t>& e, const DefectRegion& r) {
    // Reference for sort_defects: the same walk over the entries in file order, with the same
    // class caps but no end markers. Entries outside the region are skipped without counting,
    // since only the lists are compared.
    Lists out;
    const std::size_t n = e.size();
    auto col = [&](std::size_t i) { return defect_column(e[i]); };
    auto line = [&](std::size_t i) { return defect_line(e[i]); };
    for (std::size_t i = 0; i < n; ++i) {
        const int x = static_cast<int>(col(i));
        const int y = static_cast<int>(line(i));
        // Region bounds are inclusive at both ends here.
        if (y < r.y0 || y > r.y1 || x < r.x0 || x > r.x1) {
            continue;
        }
        auto up = [&] {
            for (std::size_t k = i; k-- > 0;) {
                if (line(k) == ((line(i) - 1) & 0xFFFF) && col(k) == col(i))
                    return true;
                if (line(k) == ((line(i) - 2) & 0xFFFF))
                    return false;
            }
            return false;
        };
        // Mirror of up: it looks forward for the same column on line y+1 and stops at the first
        // entry on line y+2.
        auto down = [&] {
            for (std::size_t k = i + 1; k < n; ++k) {
                if (line(k) == ((line(i) + 1) & 0xFFFF) && col(k) == col(i))
                    return true;
                if (line(k) == ((line(i) + 2) & 0xFFFF))
                    return false;
            }
            return false;
        };
        // Left and right are only the adjacent file entries, compared by column alone. Their line
        // is never checked, so (9, 3) followed by (10, 5) counts as side by side.
        const bool left = i > 0 && col(i - 1) == ((col(i) - 1) & 0xFFFF);
        const bool right = i + 1 < n && col(i + 1) == ((col(i) + 1) & 0xFFFF);
        // The region's first and last lines decide the group first. Only inside the region do the
        // searches run: a defect above puts the pixel in the top group (upper neighbour unused),
        // and one below puts it in the bottom group.
        int group; // 0 top, 1 bottom, 2 middle
        if (y == r.y0)
            group = 0;
        else if (y == r.y1)
            group = 1;
        else if (up())
            group = 0;
        else if (down())
            group = 1;
        else
            group = 2;
        DefectList target;
        // Top group: the first column drops the left neighbour (TOPRIGHT keeps down and right),
        // and the last column drops the right one. A defect below leaves only left and right
        // (LINEONLY). Otherwise a defective file neighbour on one side picks the corner class that
        // keeps the other side.
        if (group == 0) {
            target = x == r.x0   ? DEFECT_TOPRIGHT
                     : x == r.x1 ? DEFECT_TOPLEFT
                     : down()    ? DEFECT_LINEONLY
                     : left      ? DEFECT_TOPRIGHT
                     : right     ? DEFECT_TOPLEFT
                                 : DEFECT_TOP;
        } else if (group == 1) {
            // Same choice for the bottom group. A pixel that is also on the first line (a one-line
            // region), or that has a defect above, has no vertical neighbour left, so it goes to
            // LINEONLY.
            target = x == r.x0             ? DEFECT_BOTTOMRIGHT
                     : x == r.x1           ? DEFECT_BOTTOMLEFT
                     : (y == r.y0 || up()) ? DEFECT_LINEONLY
                     : left                ? DEFECT_BOTTOMRIGHT
                     : right               ? DEFECT_BOTTOMLEFT
                                           : DEFECT_BOTTOM;
        } else if (x == r.x0 || left) {
            // Middle group with the left side unusable. If the right is unusable too, only up and
            // down remain (ROWONLY), as in a one-column region.
            target = (x == r.x1 || right) ? DEFECT_ROWONLY : DEFECT_LEFT;
        } else {
            // Example: (10, 5) alone in a 0..99 region has no defect around it, so it lands in
            // DEFECT_ALL, the four-neighbour list.
            target = (x == r.x1 || right) ? DEFECT_RIGHT : DEFECT_ALL;
        }
        // Class lists hold at most kDefectClassSize entries, and later entries are dropped.
        // DEFECT_ALL has no cap here, which matches its storage in sort being sized to the entry
        // count.
        if (target == DEFECT_ALL || out[target].size() < kDefectClassSize) {
            out[target].push_back(e[i]);
        }
    }
    return out;
}

// Each case is one line of list text and whether it yields an entry. Accepted lines may have
// blanks or tabs before each number, a sign, and trailing text, with values up to 65535. A blank
// before the semicolon, a comma, hex, a missing number, -1, 65536, an overflowing value or a
// comment prefix gives nothing.
TEST(GsDefects, ListLinesReadAsPercentDSemicolonPercentD) {
    struct Case {
        const char* line;
        bool read;
        std::uint32_t column, row;
    };
    const Case cases[] = {
        {"10; 5", true, 10, 5},
        {"10;5", true, 10, 5},
        {"  10;   5 pixel", true, 10, 5},
        {"\t7;\t8", true, 7, 8},
        {"+3; -0", true, 3, 0},
        {"65535; 65535", true, 65535, 65535},
        {"10 ; 5", false, 0, 0},
        {"10, 5", false, 0, 0},
        {"0x10; 5", false, 0, 0},
        {"10;", false, 0, 0},
        {"; 5", false, 0, 0},
        {"-1; 5", false, 0, 0},
        {"65536; 5", false, 0, 0},
        {"5; 99999999999999999999", false, 0, 0},
        {"// 10; 5", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Room for four entries, so a line that wrongly produced more than one would show in the
        // count.
        std::vector<std::uint32_t> out(4, 0);
        const std::size_t n = parse_defect_list(c.line, out);
        ASSERT_EQ(n, c.read ? 1u : 0u);
        if (c.read) {
            EXPECT_EQ(out[0], E(c.column, c.row));
        }
    }
}

TEST(GsDefects, ListSplitsAtEveryLineBreakAndStopsWhenFull) {
    std::vector<std::uint32_t> out(8, 0);
    // \r\n, a lone \r and \n each end a line. The garbage line and the empty line yield nothing,
    // so six lines give four entries.
    const std::string text = "1; 2\r\n3; 4\rgarbage\n\n5; 6\n7;8";
    ASSERT_EQ(parse_defect_list(text, out), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + 4),
              (std::vector<std::uint32_t>{E(1, 2), E(3, 4), E(5, 6), E(7, 8)}));
    // With three slots parsing stops once they are full: the third slot holds (5, 6), and (7, 8)
    // is never stored.
    std::vector<std::uint32_t> small(3, 0);
    EXPECT_EQ(parse_defect_list(text, small), 3u);
    EXPECT_EQ(small[2], E(5, 6));
}

TEST(GsDefects, EntriesGoToTheirNeighbourClass) {
    const DefectRegion full = DefectRegion::from_stored(0, 100, 0, 100); // columns and lines 0..99
    struct Case {
        const char* name;
        DefectRegion region;
        std::vector<std::uint32_t> entries;
        std::vector<DefectList> expected; // per entry
    };
    // Each expected class follows the rules of sort_plainly. Take the vertical pair: (10, 5) finds
    // (10, 6) below, so it goes to BOTTOM, which leaves out the lower neighbour. (10, 6) finds
    // (10, 5) above and goes to TOP.
    const Case cases[] = {
        {"alone inside", full, {E(10, 5)}, {DEFECT_ALL}},
        {"first line, first column", full, {E(0, 0)}, {DEFECT_TOPRIGHT}},
        {"last line, last column", full, {E(99, 99)}, {DEFECT_BOTTOMLEFT}},
        {"first line, last column", full, {E(99, 0)}, {DEFECT_TOPLEFT}},
        {"last line, first column", full, {E(0, 99)}, {DEFECT_BOTTOMRIGHT}},
        {"first line", full, {E(50, 0)}, {DEFECT_TOP}},
        {"last line", full, {E(50, 99)}, {DEFECT_BOTTOM}},
        {"first column", full, {E(0, 50)}, {DEFECT_LEFT}},
        {"last column", full, {E(99, 50)}, {DEFECT_RIGHT}},
        {"vertical pair", full, {E(10, 5), E(10, 6)}, {DEFECT_BOTTOM, DEFECT_TOP}},
        {"horizontal pair", full, {E(10, 5), E(11, 5)}, {DEFECT_RIGHT, DEFECT_LEFT}},
        {"three in a column",
         full,
         {E(10, 5), E(10, 6), E(10, 7)},
         {DEFECT_BOTTOM, DEFECT_LINEONLY, DEFECT_TOP}},
        {"three in a line",
         full,
         {E(10, 5), E(11, 5), E(12, 5)},
         {DEFECT_RIGHT, DEFECT_ROWONLY, DEFECT_LEFT}},
        {"first line, pair", full, {E(20, 0), E(21, 0)}, {DEFECT_TOPLEFT, DEFECT_TOPRIGHT}},
        {"first line above a defect", full, {E(20, 0), E(20, 1)}, {DEFECT_LINEONLY, DEFECT_TOP}},
        {"last line below a defect",
         full,
         {E(20, 98), E(20, 99)},
         {DEFECT_BOTTOM, DEFECT_LINEONLY}},
        {"last line, pair", full, {E(20, 99), E(21, 99)}, {DEFECT_BOTTOMLEFT, DEFECT_BOTTOMRIGHT}},
        {"one column region",
         DefectRegion::from_stored(9, 10, 0, 100),
         {E(9, 50)},
         {DEFECT_ROWONLY}},
        {"region offset",
         DefectRegion::from_stored(100, 200, 50, 150),
         {E(100, 50), E(150, 100), E(199, 149)},
         {DEFECT_TOPRIGHT, DEFECT_ALL, DEFECT_BOTTOMLEFT}},
        // The searches trust the file order: an entry on line y-2 (or y+2)
        // between two vertical neighbours ends the search.
        // (10, 4) finds (10, 5) below it; (10, 5) does not find (10, 4)
        // above it past (5, 3).
        {"upward search stops at line y-2",
         full,
         {E(10, 4), E(5, 3), E(10, 5)},
         {DEFECT_BOTTOM, DEFECT_ALL, DEFECT_ALL}},
        {"downward search stops at line y+2",
         full,
         {E(10, 5), E(3, 7), E(10, 6)},
         {DEFECT_ALL, DEFECT_ALL, DEFECT_TOP}},
        {"left and right are the file neighbours whatever their line",
         full,
         {E(9, 3), E(10, 5)},
         {DEFECT_RIGHT, DEFECT_LEFT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sorted s = sort(c.entries, c.region);
        const auto where = placement(s);
        ASSERT_EQ(c.entries.size(), c.expected.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            // Every entry in these cases lies inside its region and under the class cap, so each
            // must appear in some list.
            ASSERT_TRUE(where.count(c.entries[i])) << "entry " << i << " dropped";
            EXPECT_EQ(where.at(c.entries[i]), c.expected[i])
                << "entry " << i << " went to " << defect_list_name(where.at(c.entries[i]));
        }
    }
}

TEST(GsDefects, EntriesOutsideTheRegionAreCountedByTheFirstBoundTheyBreak) {
    const DefectRegion r = DefectRegion::from_stored(5, 21, 5, 21); // 5..20 both ways
    // Outside entries are counted once, by the first bound they break in the order y0, y1, x0, x1.
    // (1, 3) breaks both y0 and x0 but counts only under below_y0, and (30, 31) counts under
    // above_y1. That gives 2, 2, 1 and 2, and only (10, 10) is stored.
    const std::vector<std::uint32_t> entries = {E(10, 2), E(1, 3),   E(10, 30), E(30, 31),
                                                E(1, 10), E(30, 10), E(31, 11), E(10, 10)};
    const Sorted s = sort(entries, r);
    EXPECT_EQ(s.result.below_y0, 2u);
    EXPECT_EQ(s.result.above_y1, 2u);
    EXPECT_EQ(s.result.below_x0, 1u);
    EXPECT_EQ(s.result.above_x1, 2u);
    EXPECT_EQ(s.lists[DEFECT_ALL], std::vector<std::uint32_t>{E(10, 10)});
}

TEST(GsDefects, AClassStoresAThousandAndCountsTheRest) {
    std::vector<std::uint32_t> entries;
    for (std::uint32_t k = 0; k < 1001; ++k) {
        entries.push_back(E(2 * k + 1, 0)); // first line, never side by side
    }
    const Sorted s = sort(entries, DefectRegion::from_stored(0, 4000, 0, 10));
    EXPECT_EQ(s.result.given[DEFECT_TOP], 1001u);
    // given counts every entry sorted into the class, while stored caps it at the class size. The
    // entry at column 2001 is lost, and the last one kept is k = 999, column 1999.
    EXPECT_EQ(s.result.stored(DEFECT_TOP, kDefectClassSize), 1000u);
    ASSERT_EQ(s.lists[DEFECT_TOP].size(), 1000u);
    EXPECT_EQ(s.lists[DEFECT_TOP].back(), E(1999, 0));
}

TEST(GsDefects, SortingEqualsThePlainSearchOnRandomLists) {
    // Fixed seed, so a failing round repeats.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Dense clusters in a small area so that neighbours are common;
        // every third list keeps the file order of a sensor scan.
        std::uniform_int_distribution<int> size(1, 300);
        std::uniform_int_distribution<int> coord(0, 24);
        std::vector<std::uint32_t> entries(static_cast<std::size_t>(size(rng)));
        for (auto& e : entries) {
            e = E(static_cast<std::uint32_t>(coord(rng)), static_cast<std::uint32_t>(coord(rng)));
        }
        // The unsorted rounds test that both versions rely on file order in the same way, even
        // when that order breaks the searches.
        if (round % 3 == 0) {
            std::sort(entries.begin(), entries.end(), [](std::uint32_t a, std::uint32_t b) {
                return std::pair(defect_line(a), defect_column(a)) <
                       std::pair(defect_line(b), defect_column(b));
            });
        }
        std::uniform_int_distribution<int> edge(0, 6);
        // Regions start at 0..6 and end before 18..24, so entries fall on their edges, inside them
        // and outside them.
        const DefectRegion r = DefectRegion::from_stored(
            static_cast<std::uint16_t>(edge(rng)), static_cast<std::uint16_t>(18 + edge(rng)),
            static_cast<std::uint16_t>(edge(rng)), static_cast<std::uint16_t>(18 + edge(rng)));
        const Sorted fast = sort(entries, r);
        const Lists plain = sort_plainly(entries, r);
        // Lists are compared element by element, so the sorting must also keep the file order
        // within each class.
        for (int k = 0; k < DEFECT_LISTS; ++k) {
            EXPECT_EQ(fast.lists[k], plain[k]) << defect_list_name(static_cast<DefectList>(k));
        }
    }
}

// An image of scattered values: a mean of the wrong neighbours, or a pixel
// left alone, does not come out equal by chance (as it would on a ramp).
std::vector<std::uint16_t> numbered_image(int width, int lines) {
    // Each pixel is an integer mix of its index, reduced to 1000..31010. Four of them sum to at
    // most 124040, well within the uint32 sums below.
    std::vector<std::uint16_t> image(static_cast<std::size_t>(width) * lines);
    for (std::size_t i = 0; i < image.size(); ++i) {
        std::uint32_t x = static_cast<std::uint32_t>(i + 1) * 0x9E3779B9u;
        x ^= x >> 15;
        x *= 0x85EBCA6Bu;
        x ^= x >> 13;
        image[i] = static_cast<std::uint16_t>(1000 + x % 30011);
    }
    return image;
}

// Puts one entry at a time into a single list of a 12 x 9 image. The corrected pixel must be the
// truncated integer mean of exactly the neighbours that list keeps, e.g. DEFECT_TOP at (5, 4)
// gives (down + left + right) / 3. Every other pixel must stay as it was.
TEST(GsDefects, EachListAveragesItsNeighbours) {
    const int w = 12;
    const int h = 9;
    const DefectRegion r = DefectRegion::from_stored(0, w, 0, h);
    struct Case {
        DefectList list;
        int x, y;
        int up, down, left, right; // which neighbours make the mean
    };
    const Case cases[] = {
        {DEFECT_ALL, 5, 4, 1, 1, 1, 1},
        {DEFECT_TOP, 5, 4, 0, 1, 1, 1},
        {DEFECT_BOTTOM, 5, 4, 1, 0, 1, 1},
        {DEFECT_LEFT, 5, 4, 1, 1, 0, 1},
        {DEFECT_RIGHT, 5, 4, 1, 1, 1, 0},
        {DEFECT_LINEONLY, 5, 4, 0, 0, 1, 1},
        {DEFECT_ROWONLY, 5, 4, 1, 1, 0, 0},
        {DEFECT_TOPRIGHT, 0, 0, 0, 1, 0, 1},
        {DEFECT_TOPLEFT, w - 1, 0, 0, 1, 1, 0},
        {DEFECT_BOTTOMRIGHT, 0, h - 1, 1, 0, 0, 1},
        {DEFECT_BOTTOMLEFT, w - 1, h - 1, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(defect_list_name(c.list));
        auto image = numbered_image(w, h);
        const auto before = image;
        const std::uint32_t entry =
            E(static_cast<std::uint32_t>(c.x), static_cast<std::uint32_t>(c.y));
        // Default spans are empty, so only c.list has an entry.
        std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists;
        lists[c.list] = std::span<const std::uint32_t>(&entry, 1);
        correct_defects(image, w, h, r, lists);

        // Row-major index: up and down are one width away, left and right one pixel away.
        const std::size_t at = static_cast<std::size_t>(c.y) * w + c.x;
        std::uint32_t sum = 0;
        if (c.up)
            sum += before[at - w];
        if (c.down)
            sum += before[at + w];
        if (c.left)
            sum += before[at - 1];
        if (c.right)
            sum += before[at + 1];
        const int used = c.up + c.down + c.left + c.right;
        auto expected = before;
        expected[at] = static_cast<std::uint16_t>(sum / used);
        EXPECT_EQ(image, expected);
    }
}

TEST(GsDefects, SortedListCorrectsAtTheRegionOffset) {
    // The region starts at column 100, line 50 of the sensor; the image holds
    // the region only, so sensor pixel (110, 55) lies at 5 x width + 10.
    const int w = 40;
    const int h = 20;
    const DefectRegion r = DefectRegion::from_stored(100, 140, 50, 70);
    // Entries are sensor coordinates: (100, 50) is the region's first pixel at image index 0, and
    // (139, 69) is its last at index h * w - 1.
    const std::vector<std::uint32_t> entries = {E(100, 50), E(110, 55), E(139, 69)};
    const Sorted s = sort(entries, r);
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists;
    for (int k = 0; k < DEFECT_LISTS; ++k) {
        lists[k] = s.lists[k];
    }
    auto image = numbered_image(w, h);
    const auto b = image;
    correct_defects(image, w, h, r, lists);
    auto expected = b;
    expected[0] = static_cast<std::uint16_t>((b[1] + b[w]) / 2); // topright
    const std::size_t mid = 5 * w + 10;
    expected[mid] =
        static_cast<std::uint16_t>((b[mid - w] + b[mid + w] + b[mid - 1] + b[mid + 1]) / 4);
    const std::size_t last = static_cast<std::size_t>(h) * w - 1;
    expected[last] = static_cast<std::uint16_t>((b[last - 1] + b[last - w]) / 2); // bottomleft
    EXPECT_EQ(image, expected);
}

// The DEFECT_ALL pixel (10, 5) is corrected first and written back into the image. The
// DEFECT_BOTTOM pixel (10, 6) below it then reads the new value as its upper neighbour, so its
// expected mean uses first instead of b[a].
TEST(GsDefects, EarlierCorrectionsServeLaterOnes) {
    const int w = 20;
    const int h = 10;
    const std::uint32_t all = E(10, 5);
    const std::uint32_t bottom = E(10, 6);
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists;
    lists[DEFECT_ALL] = std::span<const std::uint32_t>(&all, 1);
    lists[DEFECT_BOTTOM] = std::span<const std::uint32_t>(&bottom, 1);
    auto image = numbered_image(w, h);
    const auto b = image;
    correct_defects(image, w, h, DefectRegion::from_stored(0, w, 0, h), lists);
    const std::size_t a = 5 * w + 10;
    const std::size_t c = 6 * w + 10;
    const auto first = static_cast<std::uint16_t>((b[a - w] + b[a + w] + b[a - 1] + b[a + 1]) / 4);
    EXPECT_EQ(image[a], first);
    EXPECT_EQ(image[c], static_cast<std::uint16_t>((first + b[c - 1] + b[c + 1]) / 3));
}

// A pixel is left unchanged when a neighbour its list uses would lie outside the image. This holds
// when the region is wider or taller than the image, and when a pixel on the image edge sits in a
// list that still uses the missing side.
TEST(GsDefects, NeighboursOutsideTheImageLeaveThePixelAlone) {
    struct Case {
        const char* name;
        int width, lines;
        DefectRegion region;
        DefectList list;
        std::uint32_t entry;
    };
    const Case cases[] = {
        // A region one line high: the first line is also the last, the top
        // list wants the line below.
        {"one line, lower neighbour", 16, 1, DefectRegion::from_stored(0, 16, 0, 1), DEFECT_TOP,
         E(5, 0)},
        {"one column, right neighbour", 1, 8, DefectRegion::from_stored(0, 1, 0, 8),
         DEFECT_TOPRIGHT, E(0, 0)},
        {"column beyond the image", 16, 8, DefectRegion::from_stored(0, 32, 0, 8), DEFECT_ALL,
         E(20, 4)},
        {"line beyond the image", 16, 8, DefectRegion::from_stored(0, 16, 0, 40), DEFECT_ALL,
         E(5, 30)},
        {"last column in the all list", 16, 8, DefectRegion::from_stored(0, 16, 0, 8), DEFECT_ALL,
         E(15, 4)},
        {"first line in the all list", 16, 8, DefectRegion::from_stored(0, 16, 0, 8), DEFECT_ALL,
         E(4, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = numbered_image(c.width, c.lines);
        image.resize(image.size() + 8, 0xBEEF); // guard pixels behind the image
        const auto before = image;
        std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists;
        lists[c.list] = std::span<const std::uint32_t>(&c.entry, 1);
        // Only the image part is passed, so any write past its end would change a guard pixel and
        // fail the comparison.
        correct_defects(std::span<std::uint16_t>(image).first(before.size() - 8), c.width, c.lines,
                        c.region, lists);
        EXPECT_EQ(image, before);
    }
}

TEST(GsDefects, ListsEndAtTheirMarker) {
    const int w = 20;
    const int h = 10;
    // kDefectEnd ends the DEFECT_ALL list, so (6, 6) after it is never corrected, although it lies
    // within the span.
    const std::vector<std::uint32_t> list = {E(3, 3), kDefectEnd, E(6, 6)};
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists;
    lists[DEFECT_ALL] = list;
    auto image = numbered_image(w, h);
    const auto b = image;
    correct_defects(image, w, h, DefectRegion::from_stored(0, w, 0, h), lists);
    EXPECT_NE(image[3 * w + 3], b[3 * w + 3]);
    EXPECT_EQ(image[6 * w + 6], b[6 * w + 6]);
}

} // namespace
