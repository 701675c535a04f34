// The update run's display: what the programming engine's progress reports
// become on the status line, the progress bar and in the log.
//
// CProgressDisplay is the progress bar as the run needs it (the dialog
// implements it with a real widget); CProgressModel is a toolkit-free bar
// that keeps the state (tests use it, a widget can derive from it and paint
// after each call); CProgressView is the display logic itself: `Progmessage`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qvr {

class CProgrammerLog;
class CTextOut;

/// Colour as 0x00BBGGRR (red in the low byte).
constexpr std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16);
}

// Progress bar positions run from 0 to this.
inline constexpr std::int32_t kProgressRange = 10000;

// The idle look the dialog starts with and every run returns to.
inline constexpr std::uint32_t kBarIdleColor = Rgb(63, 63, 63);
inline constexpr std::uint32_t kBarIdleBackground = Rgb(207, 207, 207);
inline constexpr std::int32_t kBarIdleStep = 100;

// Bar colours of the run.
inline constexpr std::uint32_t kBarReboot = Rgb(64, 207, 255);
inline constexpr std::uint32_t kBarErase = Rgb(31, 143, 143);
inline constexpr std::uint32_t kBarDownload = Rgb(31, 143, 31);
inline constexpr std::uint32_t kBarRead = Rgb(31, 31, 143);
inline constexpr std::uint32_t kBarVerify = Rgb(143, 31, 143);
inline constexpr std::uint32_t kBarDone = Rgb(31, 240, 31);
inline constexpr std::uint32_t kBarFailed = Rgb(240, 31, 31);

/// The progress bar of the dialog.
class CProgressDisplay {
public:
    virtual ~CProgressDisplay() = default;
    virtual void SetRange(std::int32_t low, std::int32_t high) = 0;
    virtual void SetPos(std::int32_t pos) = 0; // clamped to the range
    virtual std::int32_t GetPos() const = 0;
    virtual void SetStep(std::int32_t step) = 0;
    virtual void StepIt() = 0; // position += step, clamped to the range
    virtual void SetBarColor(std::uint32_t rgb) = 0;
    /// Idle look: range 0 to kProgressRange, step kBarIdleStep, position 0,
    /// bar kBarIdleColor on kBarIdleBackground, no visual theme.
    virtual void SetIdle() = 0;
    /// Lets the user interface process pending events (`do_messages`).
    virtual void PumpMessages() = 0;
};

/// A bar without a widget: keeps range, position, step and colours.
class CProgressModel : public CProgressDisplay {
public:
    CProgressModel() { CProgressModel::SetIdle(); }
    void SetRange(std::int32_t low, std::int32_t high) override;
    void SetPos(std::int32_t pos) override;
    std::int32_t GetPos() const override { return pos_; }
    void SetStep(std::int32_t step) override { step_ = step; }
    void StepIt() override;
    void SetBarColor(std::uint32_t rgb) override { bar_color_ = rgb; }
    void SetIdle() override;
    void PumpMessages() override { ++pumps_; }

    std::int32_t Low() const { return low_; }
    std::int32_t High() const { return high_; }
    std::int32_t Step() const { return step_; }
    std::uint32_t BarColor() const { return bar_color_; }
    std::uint32_t Background() const { return background_; }
    int Pumps() const { return pumps_; }

protected:
    std::int32_t low_ = 0;
    std::int32_t high_ = kProgressRange;
    std::int32_t pos_ = 0;
    std::int32_t step_ = kBarIdleStep;
    std::uint32_t bar_color_ = kBarIdleColor;
    std::uint32_t background_ = kBarIdleBackground;
    int pumps_ = 0;
};

/// `Progmessage`: turns the engine's progress reports into status texts,
/// bar positions and colours, and log lines. One view per dialog; the
/// percentage mark and `total_reboot` live from report to report.
class CProgressView {
public:
    /// The engine's name of a device (its position in the device table).
    using DeviceNameFn = std::function<std::string(std::int32_t dev_id)>;

    /// Borrows all three; they must outlive the view.
    CProgressView(CTextOut& text, CProgressDisplay& bar, DeviceNameFn device_name);

    /// The programmer log (borrowed, may be null: no logging).
    void SetLog(CProgrammerLog* log) { log_ = log; }

    void Progmessage(std::uint32_t progtask, std::int32_t dev_id, std::uint32_t num,
                     std::uint32_t maxnum);

    /// Plain progress callback of the engine; `context` is the view.
    static void Callback(void* context, std::uint32_t progtask, std::int32_t dev_id,
                         std::uint32_t num, std::uint32_t maxnum);

    std::uint32_t total_reboot() const { return total_reboot_; }
    std::uint32_t percentage_mark() const { return percent_mark_; }

private:
    void RebootReport(std::uint32_t progtask, std::uint32_t num, std::uint32_t maxnum);
    void DeviceReport(std::uint32_t progtask, std::int32_t dev_id, std::uint32_t num,
                      std::uint32_t maxnum);
    std::int32_t StartBar(std::uint32_t color, std::uint32_t maxnum);
    void Advance(std::uint32_t num, std::uint32_t maxnum);
    void PercentLine(const char* what, std::int32_t dev_id, const std::string& name,
                     std::uint32_t num, std::uint32_t maxnum);
    void Log(std::uint32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    CTextOut& text_;
    CProgressDisplay& bar_;
    DeviceNameFn device_name_;
    CProgrammerLog* log_ = nullptr;
    std::uint32_t percent_mark_ = 10;
    std::uint32_t total_reboot_ = 0;
};

} // namespace qvr
