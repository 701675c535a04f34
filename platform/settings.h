// The settings store of the current user, in place of the Windows registry:
// keys with sub-keys (backslash-separated paths such as
// "Software\QVR\Prog-Utility\qvr.public\ProgDlg"), each holding named 32-bit
// (DWORD) and string values. Key paths and value names compare without
// regard to ASCII case, as in the registry; the empty value name is the key's
// default value.
//
// The store is a text file, by default <user config folder>/qvr/settings.ini;
// the environment variable QVR_SETTINGS_FILE names another one (tests). Every
// call reads the file afresh, so processes sharing the store see each other's
// writes; every change rewrites it under a lock (flock on "<file>.lock")
// through a temporary file and a rename (write_file_atomic), so a crash in
// the middle leaves the old or the new file, never a torn one. A line the
// reader cannot understand is skipped, not fatal. Objects are cheap (a path):
// threads use one each, and any number may work on the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::platform {

enum class SettingsStatus {
    Ok,
    Missing,   // no such key or value
    WrongType, // the value exists with the other type
    IoError,   // the file cannot be read or written (or the path is invalid)
};

enum class SettingsType { Dword, String };

const char* settings_status_text(SettingsStatus status);

class SettingsStore {
public:
    // The store of the current user (QVR_SETTINGS_FILE, else the default file).
    SettingsStore();
    explicit SettingsStore(std::string file_path);

    const std::string& file_path() const { return path_; }
    static std::string default_file_path();

    // Ok when the key exists (a key exists while it or a sub-key was created
    // and not deleted), else Missing or IoError.
    SettingsStatus key_exists(std::string_view key) const;
    // Creates the key and its missing parents; Ok also when it existed.
    SettingsStatus create_key(std::string_view key);
    // Deletes the key with its values and all its sub-keys.
    SettingsStatus delete_key(std::string_view key);

    SettingsStatus read_dword(std::string_view key, std::string_view name,
                              std::uint32_t& value) const;
    SettingsStatus read_string(std::string_view key, std::string_view name,
                               std::string& value) const;
    SettingsStatus value_type(std::string_view key, std::string_view name,
                              SettingsType& type) const;
    // Names of the values of a key, in stored order.
    SettingsStatus value_names(std::string_view key, std::vector<std::string>& names) const;

    // Store a value (replacing one of either type), creating the key when missing.
    SettingsStatus write_dword(std::string_view key, std::string_view name, std::uint32_t value);
    SettingsStatus write_string(std::string_view key, std::string_view name,
                                std::string_view value);
    SettingsStatus delete_value(std::string_view key, std::string_view name);

    // Lines of the file skipped by the last read because they could not be
    // understood (for a diagnostic; they are dropped by the next write).
    std::size_t skipped_lines() const { return skipped_lines_; }

private:
    std::string path_;
    mutable std::size_t skipped_lines_ = 0;
};

} // namespace qvr::platform
