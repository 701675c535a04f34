// The programmer's stored settings: the position of the main dialog and the
// session's pair of position values, kept in the settings store of the
// current user below one base key.
#pragma once

#include <cstdint>
#include <string>

namespace qvr {

namespace platform {
class SettingsStore;
}

inline constexpr const char* kProgSettingsBaseKey = "Software\\QVR\\Prog-Utility\\qvr.public";
inline constexpr const char* kProgDlgKey = "ProgDlg"; // main dialog
inline constexpr const char* kProgAppKey = "ProgApp"; // update session
inline constexpr const char* kWinLeftValue = "WinLeft";
inline constexpr const char* kWinTopValue = "WinTop";
inline constexpr std::int32_t kDefaultWinPos = 100;

/// The bounding rectangle of all screens.
struct VirtualScreen {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 1920;
    std::int32_t height = 1080;
};

/// The virtual screen as last reported by the user interface; without a
/// user interface (tests, unattended runs) a 1920 x 1080 screen at 0, 0.
VirtualScreen GetVirtualScreen();
/// The dialog reports the real screen here once it knows it.
void SetVirtualScreen(const VirtualScreen& screen);

struct WinPosition {
    std::int32_t left = kDefaultWinPos;
    std::int32_t top = kDefaultWinPos;
};

/// The default position of a window of width x height, moved left and up as
/// far as needed for the whole window to lie inside `area` (the part of the
/// screen windows may use), but never before its left or top edge. Only the
/// coordinates that are still the default are moved: a position the user left
/// the window at stays.
WinPosition FitDefaultWinPosition(WinPosition pos, const VirtualScreen& area, std::int32_t width,
                                  std::int32_t height);

/// A stored coordinate that lies off the virtual screen (negative, before its
/// edge, or beyond its extent minus 100) is replaced by the default.
std::int32_t CorrectWinCoordinate(std::int32_t value, std::int32_t edge, std::int32_t extent);

/// Reads "WinLeft" and "WinTop" below `sub_key` of the base key, creating the
/// keys when they are missing. Values that are missing or not 32-bit numbers
/// keep the default; values off the screen are corrected. With `write_back`
/// a corrected value is stored again at once (the session does this).
/// Failures of the store are silent and keep the defaults.
WinPosition ReadWinPosition(const char* sub_key, const VirtualScreen& screen, bool write_back);
WinPosition ReadWinPosition(platform::SettingsStore& store, const char* sub_key,
                            const VirtualScreen& screen, bool write_back);

/// Stores "WinLeft" and "WinTop" below `sub_key`; false when the store
/// could not be written (callers ignore it, the position is only a comfort).
bool WriteWinPosition(const char* sub_key, const WinPosition& pos);
bool WriteWinPosition(platform::SettingsStore& store, const char* sub_key, const WinPosition& pos);

/// Full key path of a sub-key below the base key.
std::string ProgSettingsKey(const char* sub_key);

} // namespace qvr
