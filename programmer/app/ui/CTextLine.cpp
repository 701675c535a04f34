/*
 * Turns the session's wide-character prints into a one-line label. Post runs Apply at once on the
 * label's thread, or otherwise queues it there with its own copy of the text, so prints from the
 * worker keep their order. Apply composes the line with the status-line rules and changes the
 * palette only when the background differs.
 */
#include "programmer/app/ui/CTextLine.h"

#include <QThread>
#include <cstdio>

#include "programmer/app/cli/StatusLine.h"

namespace qvr {

// Reads 0x00BBGGRR: for example, 0x00FF8040 gives red 0x40, green 0x80 and blue 0xFF.
QColor ToQColor(std::uint32_t rgb) {
    return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>((rgb >> 16) & 0xFF));
}

CTextLine::CTextLine(QWidget* parent) : QLabel(parent) {
    // Status texts hold "<" and ">" ("< Select ... Button >"): never rich text.
    setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    line_ = L" ";
    QLabel::setText(QStringLiteral(" "));
    SetColors(kNormalBackground);
}

void CTextLine::PrintV(const wchar_t* fmt, std::va_list ap) {
    // Each plain print passes kNormalBackground, which is how the colour of a PrintColored call is
    // undone.
    Post(FormatW(fmt, ap), kNormalBackground);
}

void CTextLine::PrintAV(const char* fmt, std::va_list ap) {
    char buffer[200];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
}

void CTextLine::PrintColored(const std::wstring& text, std::uint32_t rgb) {
    Post(text, rgb);
}

void CTextLine::Post(std::wstring text, std::uint32_t background) {
    if (QThread::currentThread() == thread()) {
        Apply(text, background);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, text = std::move(text), background] { Apply(text, background); },
        Qt::QueuedConnection);
}

void CTextLine::Apply(const std::wstring& text, std::uint32_t background) {
    line_ = ComposeStatusLine(line_, text);
    if (background != background_) {
        SetColors(background);
    }
    // A complete line keeps its final "\n" in line_; the label shows one line.
    QString shown = QString::fromStdWString(line_);
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QLabel::setText(shown);
    // Observers receive the folded one-line text, not line_.
    emit lineShown(shown);
}

void CTextLine::SetColors(std::uint32_t background) {
    background_ = background;
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(background));
    pal.setColor(QPalette::WindowText, ToQColor(kTextColor));
    setPalette(pal);
}

} // namespace qvr
