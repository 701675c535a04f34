// Well-known folders and folder/file operations. Folder paths come back
// without a trailing separator; build paths with join_path rather than by
// appending a name (the Windows calls gave a trailing backslash, these don't).
#pragma once

#include <string>
#include <string_view>

namespace qvr::platform {

// The user's temporary folder: TMPDIR when set, else /tmp.
std::string temp_folder();
// The machine-wide application data folder: QVR_COMMON_APPDATA when set (tests
// point it elsewhere), else /var/lib.
std::string common_appdata_folder();
// The user's configuration folder: XDG_CONFIG_HOME when set to an absolute
// path, else ~/.config.
std::string user_config_folder();
// The folder the process runs in; empty when it cannot be determined.
std::string current_folder();

// `folder` + '/' + `name`, with exactly one separator between them; `name`
// alone when `folder` is empty.
std::string join_path(std::string_view folder, std::string_view name);
// Everything before the last '/' ("" for a bare name, "/" for a file at the root).
std::string parent_folder(std::string_view path);
// Everything after the last '/'.
std::string file_name_of(std::string_view path);

// Creates the folder and any missing parents; true when it exists afterwards.
bool create_folders(const std::string& path);
bool file_exists(const std::string& path);   // a regular file (or a link to one)
bool folder_exists(const std::string& path); // a folder (or a link to one)
// Removes a file (not a folder); false when it did not exist or could not be removed.
bool remove_file(const std::string& path);
// Renames within one file system, replacing `to` atomically when it exists.
bool rename_file(const std::string& from, const std::string& to);

} // namespace qvr::platform
