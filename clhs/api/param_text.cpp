/*
 * Reads parameter text in two ways. ParamText keeps the text up to the first zero byte, drops
 * comment lines, cuts trailing // comments and ends each kept line with "\r\n", then holds an
 * ASCII upper-case copy of equal length. Keys are found as plain substrings of that copy, and
 * values are read from the offset just past them, so one offset serves both copies. IniText
 * instead splits the text into [section] blocks of trimmed key=value entries, looked up by name
 * without regard to ASCII case, with the first match winning.
 */
#include "clhs/api/param_text.h"

#include <algorithm>
#include <cstdint>

#include "common/number.h"

namespace qvr::clhs {
namespace {

// ASCII only: the files are 8-bit text and a locale must not change a key.
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

std::string upper_copy(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The text up to the first zero byte; `cut` tells whether there was one.
std::string_view until_zero(std::string_view raw, bool* cut) {
    const std::size_t zero = raw.find('\0');
    *cut = zero != std::string_view::npos;
    return *cut ? raw.substr(0, zero) : raw;
}

// Calls `line` for every line of `text`; "\r", "\n" and runs of them end
// lines, so empty lines never reach the callback.
template <typename F> void for_each_line(std::string_view text, F&& line) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_line_end(text[pos]))
            ++pos;
        if (pos == text.size())
            break;
        std::size_t end = pos;
        while (end < text.size() && !is_line_end(text[end]))
            ++end;
        line(text.substr(pos, end - pos));
        pos = end;
    }
}

} // namespace

// ---- key search ----------------------------------------------------------------

ParamText::ParamText(std::string_view raw) {
    const std::string_view body = until_zero(raw, &cut_at_zero_);
    text_.reserve(body.size() + 2);
    for_each_line(body, [this](std::string_view line) {
        // A // later in a line cuts the rest, even inside a value; a line with blanks before its
        // // keeps those blanks.
        const std::size_t comment = line.find("//");
        if (comment == 0)
            return; // a comment line is dropped whole
        text_.append(line.substr(0, comment));
        text_ += "\r\n";
    });
    // ascii_upper changes bytes one for one, so upper_ has the same length as text_ and every
    // offset found in upper_ also indexes text_.
    upper_ = upper_copy(text_);
}

std::optional<std::size_t> ParamText::find(std::string_view key) const {
    // An empty key would match at offset 0 of any text, so it counts as absent.
    if (key.empty())
        return std::nullopt;
    // The first occurrence anywhere counts, even one inside a longer key or a value.
    const std::size_t at = upper_.find(upper_copy(key));
    if (at == std::string::npos)
        return std::nullopt;
    // Example: key "A=" in "XA=5" is found at 1, so 3 is returned, the offset of the 5.
    return at + key.size();
}

std::size_t ParamText::skip_blanks(std::size_t at) const {
    while (at < upper_.size() && is_blank(upper_[at]))
        ++at;
    return at;
}

std::optional<std::uint32_t> ParamText::hex_after(std::string_view key) const {
    const auto at = find(key);
    if (!at)
        return std::nullopt;
    const NumberScan n = scan_uint(std::string_view(upper_).substr(skip_blanks(*at)), 16);
    // No digits, an overflowing scan or a value beyond 32 bits give nothing rather than 0.
    if (n.used == 0 || n.overflow || n.value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(n.value);
}

std::optional<std::int64_t> ParamText::decimal_after(std::string_view key) const {
    const auto at = find(key);
    if (!at)
        return std::nullopt;
    const NumberScan n = scan_int(std::string_view(upper_).substr(skip_blanks(*at)), 10);
    if (n.used == 0 || n.overflow)
        return std::nullopt;
    if (n.negative) {
        // Negatives reach down to -2^31: -2147483648 is accepted and -2147483649 is not.
        if (n.value > std::uint64_t{1} << 31)
            return std::nullopt;
        return -static_cast<std::int64_t>(n.value);
    }
    // Positives may go up to UINT32_MAX, past the int32 range.
    if (n.value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::int64_t>(n.value);
}

std::optional<ParamNumber> ParamText::number(std::string_view name) const {
    const std::string hex_key = std::string(name) + "=0X";
    // When "NAME=0X" is present the hex read decides alone; a bad hex value gives nothing instead
    // of a decimal read of the same text, which would stop at 0.
    if (contains(hex_key)) {
        if (const auto v = hex_after(hex_key))
            return ParamNumber{*v, true};
        return std::nullopt;
    }
    // Example: THREAD_PRIORITY=-5 has no hex form, so this gives -5 with hex false.
    if (const auto v = decimal_after(std::string(name) + "="))
        return ParamNumber{*v, false};
    return std::nullopt;
}

std::optional<std::string> ParamText::word_after(std::string_view key, std::size_t max_size,
                                                 LetterCase letters) const {
    const auto at = find(key);
    if (!at)
        return std::nullopt;
    const std::size_t begin = skip_blanks(*at);
    std::size_t end = begin;
    // The word stops at a blank, a line end or the end of the text; every kept line carries
    // "\r\n", so a word never runs into the next line.
    while (end < upper_.size() && !is_blank(upper_[end]) && !is_line_end(upper_[end]))
        ++end;
    if (end == begin)
        return std::nullopt;
    // Upper returns the upper-case letters and the other case returns the file's own; the offsets
    // fit both strings because they are equal in length.
    const std::string& source = letters == LetterCase::Upper ? upper_ : text_;
    return source.substr(begin, std::min(end - begin, max_size));
}

std::optional<std::string> ParamText::line_after(std::string_view key, std::size_t max_size,
                                                 LetterCase letters) const {
    const auto at = find(key);
    if (!at)
        return std::nullopt;
    // Unlike word_after, inner blanks are kept and only the ends are trimmed; a key with nothing
    // after it gives an empty string rather than nothing.
    std::size_t end = *at;
    while (end < upper_.size() && !is_line_end(upper_[end]))
        ++end;
    const std::string& source = letters == LetterCase::Upper ? upper_ : text_;
    const std::string_view value = trim_blanks(std::string_view(source).substr(*at, end - *at));
    return std::string(value.substr(0, std::min(value.size(), max_size)));
}

// ---- sections ------------------------------------------------------------------

IniText::IniText(std::string_view raw) {
    bool cut = false;
    std::string_view body = until_zero(raw, &cut);
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3); // an editor's UTF-8 mark must not hide the first section
    Section* current = nullptr;
    for_each_line(body, [this, &current](std::string_view line) {
        line = trim_blanks(line);
        // Only whole lines that start with ';' or '#' are comments here; // has no special meaning
        // and stays in values.
        if (line.empty() || line.front() == ';' || line.front() == '#')
            return;
        if (line.front() == '[') {
            // rfind takes the last ']': "[a]b]" names section a]b, and any text after that bracket
            // is ignored.
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos)
                return; // not a section line; its keys stay with the section before
            sections_.push_back(Section{std::string(trim_blanks(line.substr(1, close - 1))), {}});
            current = &sections_.back();
            return;
        }
        const std::size_t eq = line.find('=');
        if (current == nullptr || eq == std::string_view::npos)
            return; // keys before the first section and lines without '=' name nothing
        std::string_view value = trim_blanks(line.substr(eq + 1));
        // Quotes are removed only when the same quote opens and closes the value: 'a b' gives a b,
        // while a lone 'a stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Keys are trimmed, and repeated keys are all kept; value returns the first of them.
        current->entries.push_back(
            Entry{std::string(trim_blanks(line.substr(0, eq))), std::string(value)});
    });
}

const IniText::Section* IniText::section(std::string_view name) const {
    const std::string_view wanted = trim_blanks(name);
    // The wanted name is trimmed in the same way as the stored names, so " main " finds [Main].
    for (const Section& s : sections_)
        if (equal_ignoring_case(s.name, wanted))
            return &s;
    return nullptr;
}

bool IniText::has_section(std::string_view name) const {
    return section(name) != nullptr;
}

std::optional<std::string> IniText::value(std::string_view section_name,
                                          std::string_view key) const {
    const Section* s = section(section_name);
    if (s == nullptr)
        return std::nullopt;
    const std::string_view wanted = trim_blanks(key);
    for (const Entry& e : s->entries)
        if (equal_ignoring_case(e.key, wanted))
            return e.value;
    return std::nullopt;
}

} // namespace qvr::clhs
