/*
 * Turns the words after the program name into a ToolCommand, or into a usage error for the user.
 * parse_command_line picks the verb. Words splits the rest into positional words and options, and
 * per-verb checks then validate the camera number, the telegram bytes (parse_hex_bytes, then
 * complete_telegram) and the grab options. Every failure returns a ParsedCommandLine with no
 * command and an error text prefixed by the verb. One DataFormat table serves both parsing and
 * naming.
 */
#include "tools/qvr-clhs/command_line.h"

#include <algorithm>
#include <cctype>

#include "common/number.h"
#include "common/qvr_telegram.h"

namespace qvr::clhs_tool {

// Nothing ties this text to the code. Keep the ranges, the default count and the 6000 ms timeout
// in step with the constants below, kDataFormats and the GrabOptions defaults.
const char* const kUsageText =
    "usage: qvr-clhs COMMAND ...\n"
    "\n"
    "  list [--json]          the grabbers, their ports and the cameras on them\n"
    "  info N                 type, description, status, image and transfer\n"
    "                         parameters of camera N\n"
    "  telegram N HEXBYTES    send one command telegram to camera N and show the\n"
    "                         answer; HEXBYTES is the request with or without its\n"
    "                         checksum byte (the library writes it), e.g. 10 01 05 00\n"
    "  grab N [--count K] [--out DIR] [--format tiff|png|pgm] [--data-format F]\n"
    "         [--timeout MS]\n"
    "                         grab K images (default 1) from camera N and show the\n"
    "                         rate; with --out write each image into DIR as a grey\n"
    "                         image file (default format tiff); F sets the DataFormat\n"
    "                         first: 1x16 1x8 8_16 10p 12p 14p 10p_16 12p_16 14p_16\n"
    "                         or its number; MS is the wait for each image (6000)\n"
    "\n"
    "  --help                 this text\n"
    "  --version              the versions of qvr-clhs and of jov_clhs\n"
    "\n"
    "N is the camera number that `qvr-clhs list` shows (0 to 63).\n"
    "exit status: 0 done, 1 failed (camera not found, busy, timeout, ...),\n"
    "             2 wrong command line\n";

namespace {

// Inclusive upper bounds passed to parse_uint. --count and --timeout also reject 0 separately,
// while camera 0 is valid.
constexpr std::uint32_t kMaxCameraNumber = 63;
constexpr std::uint32_t kMaxCount = 1000000;
constexpr std::uint32_t kMaxTimeoutMs = 3600000;

struct DataFormatName {
    const char* name;
    std::uint32_t value;
};
// The only DataFormat values accepted. The names are lowercase because parse_data_format lowers
// its input before comparing.
constexpr DataFormatName kDataFormats[] = {
    {"1x16", 0x000}, {"1x8", 0x001},    {"8_16", 0x002},   {"10p", 0x100},    {"12p", 0x101},
    {"14p", 0x102},  {"10p_16", 0x200}, {"12p_16", 0x201}, {"14p_16", 0x202},
};

// Each char goes through unsigned char before std::tolower, so bytes above 0x7F are not passed as
// negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reads the words of one command: positional words and --options, a value
// attached with '=' or in the next word.
class Words {
public:
    // Starts at `first`, which skips the verb.
    Words(const std::vector<std::string>& args, std::size_t first) {
        for (std::size_t i = first; i < args.size(); ++i)
            words_.push_back(args[i]);
    }

    // Splits into positional words and options; false with *error on an
    // option that is not in `with_value` or `flags`, or lacks its value.
    bool split(const std::vector<std::string>& with_value, const std::vector<std::string>& flags,
               std::string* error) {
        for (std::size_t i = 0; i < words_.size(); ++i) {
            const std::string& w = words_[i];
            // Any word not starting with "--" is positional, including "-" and "-x" ("-h" is
            // caught before this). A bare "--" becomes the name "--" and is rejected as an unknown
            // option.
            if (w.size() < 2 || w.compare(0, 2, "--") != 0) {
                positional_.push_back(w);
                continue;
            }
            // The name runs up to the first '='. For example, "--count=5" gives "--count" with
            // "5", and "--out=" gives an empty value, which --out rejects later.
            const auto eq = w.find('=');
            const std::string name = w.substr(0, eq);
            // Flags are checked first, so "--json=1" fails with "takes no value".
            if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                if (eq != std::string::npos) {
                    *error = name + " takes no value";
                    return false;
                }
                options_.push_back({name, ""});
            } else if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
                if (eq != std::string::npos) {
                    options_.push_back({name, w.substr(eq + 1)});
                } else if (i + 1 < words_.size()) {
                    options_.push_back({name, words_[++i]});
                } else {
                    *error = name + " needs a value";
                    return false;
                }
            } else {
                *error = "unknown option " + name;
                return false;
            }
        }
        return true;
    }

    const std::vector<std::string>& positional() const { return positional_; }
    // Options are kept in the order given, repeats included; the grab loop lets the later one win.
    const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }

private:
    std::vector<std::string> words_;
    std::vector<std::string> positional_;
    std::vector<std::pair<std::string, std::string>> options_;
};

bool camera_number(const std::string& text, std::uint32_t* out, std::string* error) {
    // Decimal only, 0 to 63; anything else, including an empty word, gives the same message.
    const auto n = parse_uint(text, 10, kMaxCameraNumber);
    if (!n) {
        *error = "camera number must be 0 to 63, not \"" + text + "\"";
        return false;
    }
    *out = static_cast<std::uint32_t>(*n);
    return true;
}

// A telegram as given, completed with the checksum byte the library writes
// when the user left it out.
bool complete_telegram(std::vector<std::uint8_t>& t, std::string* error) {
    // The header must be there before its two 16-bit words can be read.
    if (t.size() < telegram::kHeaderSize) {
        *error = "a telegram needs at least its command word and length word (4 bytes)";
        return false;
    }
    const std::uint16_t command = telegram::get_u16(t.data());
    // The length word counts the whole telegram, checksum byte included. With 4 bytes given and a
    // length of 5, a zero placeholder is appended; with 5 bytes given, the user's last byte is
    // kept.
    const std::size_t length = telegram::get_u16(t.data() + 2);
    // A zero command word is refused before the length is checked.
    if (command == 0) {
        *error = "the command word must not be 0";
        return false;
    }
    if (length < telegram::kMinLength || length > telegram::kMaxLength) {
        *error =
            "the length word says " + std::to_string(length) + ", a telegram has 5 to 511 bytes";
        return false;
    }
    if (t.size() + 1 == length) {
        t.push_back(0); // the checksum byte, written by the library
    } else if (t.size() != length) {
        *error = std::to_string(t.size()) + " bytes given but the length word says " +
                 std::to_string(length) +
                 " (give the request without its checksum byte, or with it)";
        return false;
    }
    return true;
}

ParsedCommandLine fail(std::string error) {
    return {std::nullopt, std::move(error)};
}

// A ToolCommand with nothing but its command set; every other field keeps its default.
ToolCommand only(Command command) {
    ToolCommand cmd;
    cmd.command = command;
    return cmd;
}

} // namespace

// Each word is cut at spaces, tabs, ',', ':' and '-'. For example, "0x1001,05:00" gives the pieces
// "0x1001", "05" and "00", which become the bytes 10 01 05 00. Runs of separators add nothing,
// because empty pieces are not flushed.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(const std::vector<std::string>& words,
                                                         std::string* error) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& word : words) {
        std::string piece;
        // Turns the current piece into bytes and clears it; on failure it leaves the reason in
        // *error.
        auto flush = [&]() -> bool {
            std::string_view digits = piece;
            // "0x" is stripped only when digits follow it. A bare "0x" stays as it is and fails as
            // not hexadecimal, while an odd count such as "abc" fails as not whole bytes.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits.remove_prefix(2);
            if (digits.empty() || digits.size() % 2 != 0) {
                *error = "\"" + piece + "\" is not a whole number of hexadecimal bytes";
                return false;
            }
            for (std::size_t i = 0; i < digits.size(); i += 2) {
                const int hi = hex_digit(digits[i]);
                const int lo = hex_digit(digits[i + 1]);
                if (hi < 0 || lo < 0) {
                    *error = "\"" + piece + "\" is not hexadecimal";
                    return false;
                }
                bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
            piece.clear();
            return true;
        };
        for (char c : word) {
            if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '-') {
                if (!piece.empty() && !flush())
                    return std::nullopt;
            } else {
                piece += c;
            }
        }
        if (!piece.empty() && !flush())
            return std::nullopt;
    }
    // Words made only of separators give no bytes, and that is reported as an error.
    if (bytes.empty()) {
        *error = "no bytes given";
        return std::nullopt;
    }
    return bytes;
}

// Names match in any case. A number counts only when it equals a table value, so "0x101" is
// accepted and a value outside the table gives none. The number goes to parse_uint with base 0.
std::optional<std::uint32_t> parse_data_format(std::string_view text) {
    const std::string name = lower(text);
    for (const DataFormatName& f : kDataFormats)
        if (name == f.name)
            return f.value;
    if (const auto n = parse_uint(text, 0, 0xFFFFFFFFu))
        for (const DataFormatName& f : kDataFormats)
            if (*n == f.value)
                return f.value;
    return std::nullopt;
}

// Empty for a value outside the table; callers then print the number in hexadecimal.
std::string data_format_name(std::uint32_t data_format) {
    for (const DataFormatName& f : kDataFormats)
        if (f.value == data_format)
            return f.name;
    return {};
}

// Tiff, and any value outside the switch, gives ".tif".
const char* image_format_extension(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png:
        return ".png";
    case ImageFormat::Pgm:
        return ".pgm";
    case ImageFormat::Tiff:
        break;
    }
    return ".tif";
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
    if (args.empty())
        return fail("no command given");
    // --help or -h anywhere wins over every other check; for example, "grab x --help" prints the
    // help.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h")
            return {only(Command::Help), {}};
    const std::string& verb = args[0];
    // --version counts only as the first word and only when it stands alone.
    if (verb == "--version") {
        if (args.size() > 1)
            return fail("--version takes no arguments");
        return {only(Command::Version), {}};
    }

    ToolCommand cmd;
    std::string error;
    Words words(args, 1);
    if (verb == "list") {
        cmd.command = Command::List;
        if (!words.split({}, {"--json"}, &error))
            return fail("list: " + error);
        if (!words.positional().empty())
            return fail("list: unexpected argument \"" + words.positional()[0] + "\"");
        // --json is the only option list accepts, so any option at all means JSON.
        cmd.json = !words.options().empty();
        return {cmd, {}};
    }
    if (verb == "info") {
        cmd.command = Command::Info;
        if (!words.split({}, {}, &error))
            return fail("info: " + error);
        if (words.positional().size() != 1)
            return fail("info: give one camera number");
        if (!camera_number(words.positional()[0], &cmd.camera, &error))
            return fail("info: " + error);
        return {cmd, {}};
    }
    if (verb == "telegram") {
        cmd.command = Command::Telegram;
        // telegram accepts no options, so any word starting with "--" is an error. All words after
        // the camera number are the telegram's bytes.
        if (!words.split({}, {}, &error))
            return fail("telegram: " + error);
        const auto& pos = words.positional();
        if (pos.size() < 2)
            return fail("telegram: give a camera number and the telegram's bytes");
        if (!camera_number(pos[0], &cmd.camera, &error))
            return fail("telegram: " + error);
        auto bytes = parse_hex_bytes(std::vector<std::string>(pos.begin() + 1, pos.end()), &error);
        if (!bytes)
            return fail("telegram: " + error);
        if (!complete_telegram(*bytes, &error))
            return fail("telegram: " + error);
        cmd.telegram = std::move(*bytes);
        return {cmd, {}};
    }
    if (verb == "grab") {
        cmd.command = Command::Grab;
        // Every grab option takes a value; none is a flag.
        if (!words.split({"--count", "--out", "--format", "--data-format", "--timeout"}, {},
                         &error))
            return fail("grab: " + error);
        if (words.positional().size() != 1)
            return fail("grab: give one camera number");
        if (!camera_number(words.positional()[0], &cmd.camera, &error))
            return fail("grab: " + error);
        // A repeated option overwrites the earlier one.
        for (const auto& [name, value] : words.options()) {
            if (name == "--count") {
                const auto n = parse_uint(value, 10, kMaxCount);
                if (!n || *n == 0)
                    return fail("grab: --count must be 1 to 1000000, not \"" + value + "\"");
                cmd.grab.count = static_cast<std::uint32_t>(*n);
            } else if (name == "--out") {
                if (value.empty())
                    return fail("grab: --out needs a folder");
                cmd.grab.out_folder = value;
            } else if (name == "--format") {
                const std::string f = lower(value);
                if (f == "tiff" || f == "tif")
                    cmd.grab.format = ImageFormat::Tiff;
                else if (f == "png")
                    cmd.grab.format = ImageFormat::Png;
                else if (f == "pgm")
                    cmd.grab.format = ImageFormat::Pgm;
                else
                    return fail("grab: --format must be tiff, png or pgm, not \"" + value + "\"");
            } else if (name == "--data-format") {
                // When --data-format is not given, data_format stays empty and the grab keeps the
                // camera's current DataFormat.
                cmd.grab.data_format = parse_data_format(value);
                if (!cmd.grab.data_format)
                    return fail("grab: unknown data format \"" + value +
                                "\" (1x16 1x8 8_16 10p 12p 14p 10p_16 12p_16 14p_16)");
            } else if (name == "--timeout") {
                const auto n = parse_uint(value, 10, kMaxTimeoutMs);
                if (!n || *n == 0)
                    return fail("grab: --timeout must be 1 to 3600000 ms, not \"" + value + "\"");
                cmd.grab.timeout_ms = static_cast<std::uint32_t>(*n);
            }
        }
        return {cmd, {}};
    }
    // Any first word that is not one of the known verbs ends here.
    return fail("unknown command \"" + verb + "\"");
}

} // namespace qvr::clhs_tool
