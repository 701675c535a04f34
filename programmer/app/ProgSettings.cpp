/*
 * Keeps the virtual screen the user interface last reported in a global guarded by a mutex, and
 * reads and writes window positions in the settings store below the base key. ReadWinPosition
 * builds the key path with ProgSettingsKey and creates missing keys, so that WriteWinPosition
 * later finds the key it requires. It then passes each stored coordinate through
 * CorrectWinCoordinate. FitDefaultWinPosition is a separate step that moves only coordinates still
 * at the default. The overloads without a store open a fresh SettingsStore for each call.
 */
#include "programmer/app/ProgSettings.h"

#include <algorithm>
#include <mutex>

#include "platform/settings.h"

namespace qvr {

namespace {

// Guards g_screen; until SetVirtualScreen runs, g_screen holds the struct defaults.
std::mutex g_screen_mutex;
VirtualScreen g_screen;

} // namespace

// Returns a copy taken under the lock, so a caller never sees a rectangle that SetVirtualScreen
// has only half written.
VirtualScreen GetVirtualScreen() {
    std::lock_guard lock(g_screen_mutex);
    return g_screen;
}

void SetVirtualScreen(const VirtualScreen& screen) {
    std::lock_guard lock(g_screen_mutex);
    g_screen = screen;
}

// A null or empty sub_key yields the base key itself; "ProgDlg" yields the base key, a backslash
// and "ProgDlg".
std::string ProgSettingsKey(const char* sub_key) {
    std::string key = kProgSettingsBaseKey;
    if (sub_key && *sub_key)
        key += std::string("\\") + sub_key;
    return key;
}

namespace {

// Example: the default 100 with edge 0, extent 1024 and a window 1000 wide gives last 24, so the
// result is 24. A window 1200 wide gives last -176, and max keeps it at the edge, 0.
std::int32_t FitCoordinate(std::int32_t value, std::int32_t edge, std::int32_t extent,
                           std::int32_t size) {
    if (value != kDefaultWinPos)
        return value;
    const std::int64_t last = static_cast<std::int64_t>(edge) + extent - size; // 64 bits: no wrap
    if (value <= last)
        return value;
    return static_cast<std::int32_t>(std::max<std::int64_t>(last, edge));
}

} // namespace

WinPosition FitDefaultWinPosition(WinPosition pos, const VirtualScreen& area, std::int32_t width,
                                  std::int32_t height) {
    pos.left = FitCoordinate(pos.left, area.left, area.width, width);
    pos.top = FitCoordinate(pos.top, area.top, area.height, height);
    return pos;
}

// Example with edge 0 and extent 1920: 1820 stays, while 1821 and -5 both become 100.
std::int32_t CorrectWinCoordinate(std::int32_t value, std::int32_t edge, std::int32_t extent) {
    // 64-bit arithmetic: a screen extent near INT32_MIN must not wrap.
    if (value < 0 || value < edge ||
        static_cast<std::int64_t>(value) > static_cast<std::int64_t>(extent) - 100)
        return kDefaultWinPos;
    return value;
}

WinPosition ReadWinPosition(platform::SettingsStore& store, const char* sub_key,
                            const VirtualScreen& screen, bool write_back) {
    using platform::SettingsStatus;
    const std::string key = ProgSettingsKey(sub_key);
    // A first run finds no keys: create them so later writes have a place.
    if (store.key_exists(kProgSettingsBaseKey) != SettingsStatus::Ok ||
        store.key_exists(key) != SettingsStatus::Ok)
        store.create_key(key);

    WinPosition pos;
    // When the key still cannot be found because creating it failed, both coordinates stay at the
    // default, without correction or any write.
    if (store.key_exists(key) != SettingsStatus::Ok)
        return pos;

    struct Coordinate {
        const char* name;
        std::int32_t* value;
        std::int32_t edge;
        std::int32_t extent;
    } coords[] = {
        {kWinLeftValue, &pos.left, screen.left, screen.width},
        {kWinTopValue, &pos.top, screen.top, screen.height},
    };
    for (const Coordinate& c : coords) {
        std::uint32_t raw = 0;
        // Only a 32-bit number counts; a text or a missing value keeps the default.
        if (store.read_dword(key, c.name, raw) == SettingsStatus::Ok)
            *c.value = static_cast<std::int32_t>(raw);
        // The default runs through the check too; when it is rejected it comes back as the same
        // 100, which counts as no change.
        const std::int32_t corrected = CorrectWinCoordinate(*c.value, c.edge, c.extent);
        // Only a changed value is stored back, so a position that is already on the screen never
        // causes a write.
        if (corrected != *c.value) {
            *c.value = corrected;
            if (write_back)
                store.write_dword(key, c.name, static_cast<std::uint32_t>(corrected));
        }
    }
    return pos;
}

// Opens a store of its own for this one call.
WinPosition ReadWinPosition(const char* sub_key, const VirtualScreen& screen, bool write_back) {
    platform::SettingsStore store;
    return ReadWinPosition(store, sub_key, screen, write_back);
}

bool WriteWinPosition(platform::SettingsStore& store, const char* sub_key, const WinPosition& pos) {
    using platform::SettingsStatus;
    const std::string key = ProgSettingsKey(sub_key);
    // Positions are written only below a key that exists (created by the read).
    if (store.key_exists(key) != SettingsStatus::Ok)
        return false;
    // Both writes are attempted even when the first fails; the result is true only when both
    // succeed.
    const bool left = store.write_dword(key, kWinLeftValue, static_cast<std::uint32_t>(pos.left)) ==
                      SettingsStatus::Ok;
    const bool top = store.write_dword(key, kWinTopValue, static_cast<std::uint32_t>(pos.top)) ==
                     SettingsStatus::Ok;
    return left && top;
}

bool WriteWinPosition(const char* sub_key, const WinPosition& pos) {
    platform::SettingsStore store;
    return WriteWinPosition(store, sub_key, pos);
}

} // namespace qvr
