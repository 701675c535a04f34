// The dialog's status line: a label that is also the session's text output.
//
// Print may be called from the worker thread that runs the session; the
// text is formatted there and applied on the user-interface thread, in the
// order printed. The line follows the status-line rules (a "..." line is
// continued, "\n" folded, see StatusLine.h).
#pragma once

#include <QLabel>
#include <cstdint>
#include <string>

#include "programmer/app/ProgressDisplay.h"
#include "programmer/app/TextOut.h"

namespace qvr {

class CTextLine : public QLabel, public CTextOut {
    Q_OBJECT
public:
    static constexpr std::uint32_t kNormalBackground = Rgb(248, 252, 252);
    static constexpr std::uint32_t kFailedBackground = Rgb(255, 64, 64);
    static constexpr std::uint32_t kLoadedBackground = Rgb(128, 240, 128);
    static constexpr std::uint32_t kTextColor = Rgb(0, 0, 0);

    explicit CTextLine(QWidget* parent = nullptr);

    void OutputV(std::uint32_t, const char*, std::va_list) override {}
    void OutputWV(std::uint32_t, const wchar_t*, std::va_list) override {}
    void PrintV(const wchar_t* fmt, std::va_list ap) override;
    /// Formatted into 200 bytes and dropped: nothing shows 8-bit texts.
    void PrintAV(const char* fmt, std::va_list ap) override;
    void Refresh() override {}

    /// Prints `text` on the background `rgb` (0x00BBGGRR). The colour stays
    /// until the next print, which brings back the normal background.
    void PrintColored(const std::wstring& text, std::uint32_t rgb);

    /// The line as the rules compose it (with a final "\n" when complete).
    const std::wstring& Line() const { return line_; }
    std::uint32_t Background() const { return background_; }

signals:
    /// Every text the line showed, in order (for observers such as tests).
    void lineShown(const QString& text);

private:
    void Apply(const std::wstring& text, std::uint32_t background);
    void Post(std::wstring text, std::uint32_t background);
    void SetColors(std::uint32_t background);

    std::wstring line_;
    std::uint32_t background_ = kNormalBackground;
};

/// 0x00BBGGRR as a Qt colour.
QColor ToQColor(std::uint32_t rgb);

} // namespace qvr
