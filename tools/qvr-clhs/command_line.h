// The command line of qvr-clhs: what the words after the program name ask
// for, or why they cannot be understood.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::clhs_tool {

enum class Command { Help, Version, List, Info, Telegram, Grab };
enum class ImageFormat { Tiff, Png, Pgm };

struct GrabOptions {
    std::uint32_t count = 1;
    std::string out_folder; // empty: images are grabbed and counted, not written
    ImageFormat format = ImageFormat::Tiff;
    std::optional<std::uint32_t> data_format; // none: the camera's current one
    std::uint32_t timeout_ms = 6000;          // wait for each image
};

struct ToolCommand {
    Command command = Command::Help;
    bool json = false;                  // list
    std::uint32_t camera = 0;           // info, telegram, grab
    std::vector<std::uint8_t> telegram; // telegram, as given
    GrabOptions grab;
};

struct ParsedCommandLine {
    std::optional<ToolCommand> command; // none: a usage error
    std::string error;                  // what is wrong, for the user
};

ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// Bytes written in hexadecimal: every word holds whole bytes (two digits
// each, an optional "0x" in front), words may also be separated by ',', ':'
// or '-'. None, with the reason in *error, for anything else.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(const std::vector<std::string>& words,
                                                         std::string* error);

// A DataFormat by name ("1x16", "1x8", "8_16", "10p", ..., "14p_16", any
// case) or by number (0x101); only the values the library knows.
std::optional<std::uint32_t> parse_data_format(std::string_view text);
// The name of a DataFormat value ("12p_16"), or empty for an unknown one.
std::string data_format_name(std::uint32_t data_format);

const char* image_format_extension(ImageFormat format); // ".tif", ".png", ".pgm"

extern const char* const kUsageText;

} // namespace qvr::clhs_tool
