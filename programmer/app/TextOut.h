// The session's status-text output. The update session and the run's
// progress display write what the operator should read through a CTextOut;
// the dialog's status line implements it, CTextNone discards everything.
//
// The five operations keep their historical slot order. Each virtual takes a
// va_list; the variadic front doors (Output, OutputW, Print, PrintA) format
// nothing themselves and only forward, so an implementation decides whether
// formatting is worth its time. Only Print is used by the programmer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvr {

class CTextOut {
public:
    virtual ~CTextOut() = default;

    /// Slot 1: output with a level and an 8-bit (UTF-8) format.
    virtual void OutputV(std::uint32_t level, const char* fmt, std::va_list ap) = 0;
    /// Slot 2: the same with a wide format.
    virtual void OutputWV(std::uint32_t level, const wchar_t* fmt, std::va_list ap) = 0;
    /// Slot 3: the status text (wide format). "\n" ends a line; a text that
    /// ends in "..." without "\n" is continued by the next Print.
    virtual void PrintV(const wchar_t* fmt, std::va_list ap) = 0;
    /// Slot 4: 8-bit (UTF-8) format.
    virtual void PrintAV(const char* fmt, std::va_list ap) = 0;
    /// Slot 5: the operation without arguments.
    virtual void Refresh() = 0;

    void Output(std::uint32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void OutputW(std::uint32_t level, const wchar_t* fmt, ...);
    void Print(const wchar_t* fmt, ...);
    void PrintA(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    /// Prints a finished text (no format characters are interpreted).
    void PrintText(std::wstring_view text);
};

/// Discards everything: the session's sink until the dialog sets one.
class CTextNone final : public CTextOut {
public:
    void OutputV(std::uint32_t, const char*, std::va_list) override {}
    void OutputWV(std::uint32_t, const wchar_t*, std::va_list) override {}
    void PrintV(const wchar_t*, std::va_list) override {}
    void PrintAV(const char*, std::va_list) override {}
    void Refresh() override {}
};

/// Formats a wide printf-style text. Use %ls for wide strings: a narrow %s
/// depends on the C locale and fails for non-ASCII text. A format that
/// cannot be formatted gives the empty text.
std::wstring FormatW(const wchar_t* fmt, std::va_list ap);
std::wstring FormatW(const wchar_t* fmt, ...);
/// The same for 8-bit formats.
std::string FormatA(const char* fmt, std::va_list ap);

/// UTF-8 to wide text; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
/// Wide text to UTF-8; invalid code points become U+FFFD.
std::string Narrow(std::wstring_view wide);

} // namespace qvr
