// The text of the library's parameter files, read two ways.
//
// ParamText is the key search of "jov_clhs_param.ini" (the frame's settings,
// the log's keys) and of the correction's "calcpar.ini": the text is cleaned
// (empty lines dropped, "//" comments removed, a zero byte ends it) and
// upper-cased, and a key is found by plain substring search, wherever it
// stands, at its first occurrence. Values follow the key directly: a number
// in hexadecimal after "KEY=0X", in decimal after "KEY=", a word, or the rest
// of the line.
//
// IniText is the sectioned view of the same file that the line-copy routines
// use for their lane sections: "[section]" lines, "key=value" lines, lines
// that begin with ";" or "#" are comments; section and key names compare
// without regard to case; the first section of a name and the first key of a
// name within it count.
//
// Both are pure functions of the bytes they are given; nothing here reads a
// file or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::clhs {

// How a text value is handed back: as found in the upper-cased text, or with
// the letters as the file has them (file names on a case-sensitive system).
enum class LetterCase { Upper, AsWritten };

// A number read after a key. Hexadecimal values lie in 0..0xFFFFFFFF, decimal
// ones in INT32_MIN..UINT32_MAX, so that both a signed and an unsigned 32-bit
// setting can take the value unchanged.
struct ParamNumber {
    std::int64_t value = 0;
    bool hex = false; // read in the "KEY=0X" form

    std::uint32_t bits() const { return static_cast<std::uint32_t>(value); }
    std::int32_t as_int32() const { return static_cast<std::int32_t>(bits()); }
};

class ParamText {
public:
    ParamText() = default;
    explicit ParamText(std::string_view raw);

    // The cleaned text: every kept line ends with "\r\n".
    const std::string& text() const { return text_; }
    // The same upper-cased (ASCII letters only); offsets match text().
    const std::string& upper() const { return upper_; }
    // A zero byte ended the text early.
    bool cut_at_zero() const { return cut_at_zero_; }

    // Offset just past the first occurrence of `key` (any case) in the text.
    std::optional<std::size_t> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }

    // Blanks, then hexadecimal digits right after the first `key`. Empty when
    // the key is absent, no digit follows or the value needs more than 32 bits.
    std::optional<std::uint32_t> hex_after(std::string_view key) const;
    // Blanks, an optional sign, then decimal digits right after the first
    // `key`. Empty when absent, without digits or outside INT32_MIN..UINT32_MAX.
    std::optional<std::int64_t> decimal_after(std::string_view key) const;
    // The setting `name`: "NAME=0X" in hexadecimal when the text holds it,
    // otherwise "NAME=" in decimal. When the hexadecimal form is there but
    // unreadable, the decimal form is not tried (it would read the "0").
    std::optional<ParamNumber> number(std::string_view name) const;

    // Blanks, then one word (up to a blank or the line end) after the first
    // `key`, at most `max_size` characters. Empty when absent or no word follows.
    std::optional<std::string> word_after(std::string_view key, std::size_t max_size,
                                          LetterCase letters) const;
    // The rest of the line after the first `key`, without blanks at either
    // end, at most `max_size` characters (may be empty). Empty when absent.
    std::optional<std::string> line_after(std::string_view key, std::size_t max_size,
                                          LetterCase letters) const;

private:
    std::size_t skip_blanks(std::size_t at) const;

    std::string text_;
    std::string upper_;
    bool cut_at_zero_ = false;
};

class IniText {
public:
    IniText() = default;
    explicit IniText(std::string_view raw);

    bool has_section(std::string_view section) const;
    // The value of `key` in `section`, blanks removed at both ends and one
    // pair of enclosing quotes ("..." or '...') taken off. Empty when the
    // section or the key is missing.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    const Section* section(std::string_view name) const;

    std::vector<Section> sections_;
};

} // namespace qvr::clhs
