/*
 * Formats and converts the status text for CTextOut. The variadic front doors capture their
 * arguments and pass a va_list to the matching virtual slot. FormatW and FormatA turn printf-style
 * formats into owned strings. Widen and Narrow move text between UTF-8 and wchar_t by way of
 * UTF-16, through platform/text.h. No state is shared; each function works only on its arguments.
 */
#include "programmer/app/TextOut.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/text.h"

namespace qvr {

// Each front door only brackets the slot call with va_start and va_end, so the va_list is valid
// only during that call and an implementation must not keep it.
void CTextOut::Output(std::uint32_t level, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    OutputV(level, fmt, ap);
    va_end(ap);
}

void CTextOut::OutputW(std::uint32_t level, const wchar_t* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    OutputWV(level, fmt, ap);
    va_end(ap);
}

void CTextOut::Print(const wchar_t* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    PrintV(fmt, ap);
    va_end(ap);
}

void CTextOut::PrintA(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    PrintAV(fmt, ap);
    va_end(ap);
}

// Passing the text as the argument of %ls keeps any '%' in it from being read as a directive, and
// the owned copy supplies the terminating null a string_view may lack.
void CTextOut::PrintText(std::wstring_view text) {
    const std::wstring owned(text);
    Print(L"%ls", owned.c_str());
}

std::wstring FormatW(const wchar_t* fmt, std::va_list ap) {
    if (!fmt)
        return {};
    // vswprintf does not tell how much room it needs: grow until it fits.
    std::vector<wchar_t> buf(256);
    // Twelve tries double the buffer from 256 to at most 256 × 2^11 = 524288 wide characters. A
    // text that still does not fit, or a format on which vswprintf stays negative, gives the empty
    // text.
    for (int attempt = 0; attempt < 12; ++attempt) {
        std::va_list copy;
        // Each try needs a fresh copy, because vswprintf consumes the list it is given and ap must
        // stay usable for the next try.
        va_copy(copy, ap);
        const int n = std::vswprintf(buf.data(), buf.size(), fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<std::size_t>(n) < buf.size())
            return std::wstring(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
    return {};
}

std::wstring FormatW(const wchar_t* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::wstring s = FormatW(fmt, ap);
    va_end(ap);
    return s;
}

std::string FormatA(const char* fmt, std::va_list ap) {
    if (!fmt)
        return {};
    std::va_list copy;
    va_copy(copy, ap);
    // The first pass has no buffer and only returns the length needed. A negative result (format
    // error) and a zero result (empty text) both give the empty string.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

// The UTF-8 rules live in platform/text.h; here only UTF-16 and wchar_t
// (UTF-32 on this platform) are matched up.
std::wstring Widen(std::string_view in) {
    const std::u16string u16 = platform::utf8_to_utf16(in);
    std::wstring out;
    out.reserve(u16.size());
    for (std::size_t i = 0; i < u16.size(); ++i) {
        const char16_t c = u16[i];
        // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 &&
            u16[i + 1] <= 0xDFFF) {
            out.push_back(
                static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c)); // the converter left no lone surrogate
        }
    }
    return out;
}

std::string Narrow(std::wstring_view in) {
    std::u16string u16;
    u16.reserve(in.size());
    for (wchar_t wc : in) {
        auto cp = static_cast<std::uint32_t>(wc);
        // Code points above the BMP are split again: 0x1F600 − 0x10000 = 0xF600, giving high
        // 0xD800 + 0x3D and low 0xDC00 + 0x200.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            u16.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            u16.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            // Surrogates standing alone are turned into U+FFFD by the converter.
            u16.push_back(cp > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(cp));
        }
    }
    return platform::utf16_to_utf8(u16);
}

} // namespace qvr
