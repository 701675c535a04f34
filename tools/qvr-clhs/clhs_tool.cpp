/*
 * Runs one qvr-clhs command in-process. parse_command_line turns the words into a ToolCommand, and
 * run_clhs_tool hands it to one runner per command. Each runner loads the library through
 * ToolContext::load_library, which lets the tests put a scripted library in place. The camera
 * commands open the camera through OpenCamera, which closes it on every return path. Results go to
 * `out`; each failure is a single "qvr-clhs: command: text" line on `err` with kExitFailed, and a
 * wrong command line gives kExitUsage.
 */
#include "tools/qvr-clhs/clhs_tool.h"

#include <cstdio>

#include "common/qvr_error.h"
#include "common/qvr_telegram.h"
#include "tools/qvr-clhs/camera_query.h"
#include "tools/qvr-clhs/command_line.h"
#include "tools/qvr-clhs/device_list.h"
#include "tools/qvr-clhs/error_text.h"
#include "tools/qvr-clhs/frame_layout.h"
#include "tools/qvr-clhs/grab.h"

#ifndef QVR_TOOL_VERSION
// The version string --version prints when the build defines none.
#define QVR_TOOL_VERSION "unknown"
#endif

namespace qvr::clhs_tool {

namespace {

// A camera opened for one command, closed when the command is done.
class OpenCamera {
public:
    // The result word of Open_Cam is kept for the caller. On failure the handle is reset to null,
    // so the destructor calls Close_Cam only for a camera that did open.
    OpenCamera(ClhsApi& api, std::uint32_t number) : api_(api) {
        word_ = api_.Open_Cam(number, &handle_);
        if (word_ != QVR_NOERROR)
            handle_ = nullptr;
    }
    // The word Close_Cam returns is dropped; a destructor has no way to report it.
    ~OpenCamera() {
        if (handle_ != nullptr)
            api_.Close_Cam(&handle_);
    }
    // Copying is deleted so that only one object can close a given handle.
    OpenCamera(const OpenCamera&) = delete;
    OpenCamera& operator=(const OpenCamera&) = delete;

    std::uint32_t word() const { return word_; }
    void* handle() const { return handle_; }

private:
    ClhsApi& api_;
    void* handle_ = nullptr;
    std::uint32_t word_ = 0;
};

// Writes the error line and returns kExitFailed, so a runner can end with `return failed(...)`.
int failed(std::ostream& err, const std::string& command, const std::string& text) {
    err << "qvr-clhs: " << command << ": " << text << "\n";
    return kExitFailed;
}

// Reports a load failure itself. A null result tells the caller to return kExitFailed without
// writing anything more. The loaded file's path is not asked for.
std::unique_ptr<ClhsApi> load(const ToolContext& ctx, std::ostream& err, const char* command) {
    std::string error;
    auto api = ctx.load_library(&error, nullptr);
    if (!api)
        failed(err, command, error);
    return api;
}

// Zero-padded hexadecimal with a "0x" prefix; for example, hex(0x1001, 4) gives "0x1001" and
// hex(5, 3) gives "0x005".
std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

// --version never fails. A library that does not load is reported on `out`, and the status stays
// kExitOk.
int run_version(const ToolContext& ctx, std::ostream& out) {
    out << "qvr-clhs " << QVR_TOOL_VERSION << "\n";
    std::string error, path;
    auto api = ctx.load_library(&error, &path);
    if (!api) {
        out << "jov_clhs not loaded: " << error << "\n";
        return kExitOk;
    }
    // Set to zero first, so any part that QVR_GetVersion leaves unwritten prints as 0.
    std::int32_t v[4] = {0, 0, 0, 0};
    api->QVR_GetVersion(&v[0], &v[1], &v[2], &v[3]);
    // The path is appended in parentheses only when the loader filled it in.
    out << "jov_clhs " << v[0] << "." << v[1] << "." << v[2] << "." << v[3]
        << (path.empty() ? "" : " (" + path + ")") << "\n";
    return kExitOk;
}

// list opens no camera; it reads everything through the library's device-control object, and
// --json only changes the output format.
int run_list(const ToolCommand& cmd, const ToolContext& ctx, std::ostream& out, std::ostream& err) {
    auto api = load(ctx, err, "list");
    if (!api)
        return kExitFailed;
    clhs::Cqvr_clhs_dc* dc = api->dc();
    if (dc == nullptr)
        return failed(err, "list", "jov_clhs has no device-control object");
    DeviceList list;
    // read_devices is called with its default wait for tables that are marked as changing.
    const std::uint32_t word = read_devices(*dc, &list);
    if (word != QVR_NOERROR)
        return failed(err, "list", "cannot read the grabbers and cameras: " + error_text(word));
    out << (cmd.json ? format_devices_json(list) : format_devices_text(list));
    return kExitOk;
}

int run_info(const ToolCommand& cmd, const ToolContext& ctx, std::ostream& out, std::ostream& err) {
    auto api = load(ctx, err, "info");
    if (!api)
        return kExitFailed;
    // The camera is open only for this command and is closed when run_info returns.
    OpenCamera camera(*api, cmd.camera);
    if (camera.word() != QVR_NOERROR)
        return failed(err, "info",
                      "cannot open camera " + std::to_string(cmd.camera) + ": " +
                          error_text(camera.word()));
    // Whatever query_camera gathers is printed without a check here; only a failed open ends with
    // kExitFailed.
    out << format_info(query_camera(*api, camera.handle(), cmd.camera));
    return kExitOk;
}

int run_telegram(const ToolCommand& cmd, const ToolContext& ctx, std::ostream& out,
                 std::ostream& err) {
    auto api = load(ctx, err, "telegram");
    if (!api)
        return kExitFailed;
    OpenCamera camera(*api, cmd.camera);
    if (camera.word() != QVR_NOERROR)
        return failed(err, "telegram",
                      "cannot open camera " + std::to_string(cmd.camera) + ": " +
                          error_text(camera.word()));
    // A copy, because cmd is const and the printed request must be the bytes exchange actually
    // sent.
    std::vector<std::uint8_t> request = cmd.telegram;
    const TelegramAnswer answer = exchange(*api, camera.handle(), request);

    // The request as sent: the library wrote its checksum into the last byte.
    out << "request  " << hex_bytes(request) << "\n";
    // complete_telegram has already made sure the request holds at least a header, so reading its
    // command word stays in range.
    const std::uint16_t com_in = telegram::get_u16(request.data());
    // An answer shorter than a header has no command word to read, so it prints as "none".
    if (answer.bytes.size() >= telegram::kHeaderSize) {
        out << "answer   " << hex_bytes(answer.bytes) << "  (" << answer.bytes.size()
            << " bytes, checksum byte not shown)\n";
        const std::uint16_t com_out = telegram::get_u16(answer.bytes.data());
        std::string kind;
        // classify_answer compares the answer's command word with the request's, and each
        // AnswerKind gets its own wording.
        switch (telegram::classify_answer(com_in, com_out)) {
        case telegram::AnswerKind::Good:
            kind = "good answer to " + hex(com_in, 4);
            break;
        case telegram::AnswerKind::Error:
            kind = "error answer to " + hex(com_in, 4);
            // The camera's error is a 32-bit word at offset 4, so it is shown only when the answer
            // holds at least 8 bytes.
            if (answer.bytes.size() >= 8)
                kind += ", camera error " + word_hex(telegram::get_u32(answer.bytes.data() + 4));
            break;
        case telegram::AnswerKind::NoAck:
            kind = "the request's own command word, no answer flags";
            break;
        case telegram::AnswerKind::Mismatch:
            kind = "not an answer to " + hex(com_in, 4);
            break;
        }
        out << "command  " << hex(com_out, 4) << ": " << kind << "\n";
    } else {
        out << "answer   none\n";
    }
    // The result line is printed in every case, before the failure return, so `out` shows the word
    // even when `err` also gets the error.
    out << "result   " << word_hex(answer.word) << " " << error_meaning(answer.word) << "\n";
    if (answer.word != QVR_NOERROR)
        return failed(err, "telegram", error_text(answer.word));
    return kExitOk;
}

int run_grab(const ToolCommand& cmd, const ToolContext& ctx, std::ostream& out, std::ostream& err) {
    auto api = load(ctx, err, "grab");
    if (!api)
        return kExitFailed;
    OpenCamera camera(*api, cmd.camera);
    if (camera.word() != QVR_NOERROR)
        return failed(err, "grab",
                      "cannot open camera " + std::to_string(cmd.camera) + ": " +
                          error_text(camera.word()));
    // The DataFormat is set before query_camera, so the transfer parameters read next, and the
    // layout built from them, already reflect it. Only one 32-bit value (sizeof data_format bytes)
    // is passed.
    if (cmd.grab.data_format) {
        const std::uint32_t data_format = *cmd.grab.data_format;
        const std::uint32_t word =
            api->Set_Transfer_Parameters(camera.handle(), &data_format, sizeof data_format);
        if (word != QVR_NOERROR)
            return failed(err, "grab",
                          "the library refuses DataFormat " + data_format_name(data_format) +
                              " for this camera: " + error_text(word));
    }
    const CameraFacts facts = query_camera(*api, camera.handle(), cmd.camera);
    // The geometry and layout need the transfer parameters, so without them the grab cannot start.
    if (!facts.transfer.known())
        return failed(err, "grab",
                      "cannot read the transfer parameters: " + error_text(facts.transfer.word));
    std::uint32_t width = 0, height = 0, bits = 0;
    std::string error;
    if (!image_geometry(facts, &width, &height, &bits, &error))
        return failed(err, "grab", error);
    // The LSB-aligned flag counts only when the query read it and it is true; otherwise it is
    // treated as false.
    const bool lsb = facts.lsb_aligned.known() && *facts.lsb_aligned.value;
    // frame_layout fails with a reason for any combination of format, bits, alignment, size and
    // metadata lines it cannot describe.
    const auto layout = frame_layout(facts.transfer.value->data_format, bits, lsb, width, height,
                                     meta_lines(facts, width), &error);
    if (!layout)
        return failed(err, "grab", error);

    GrabSetup setup;
    setup.camera = cmd.camera;
    setup.layout = *layout;
    setup.options = cmd.grab;
    // Only timestamp modes 1 and 2 count as stamped; an unread mode counts as unstamped.
    setup.stamped = facts.timestamp_mode.known() &&
                    (*facts.timestamp_mode.value == 1 || *facts.timestamp_mode.value == 2);
    setup.progress = ctx.progress;
    GrabReport report;
    // The summary and image lines below are printed even when the grab fails, so partial results
    // stay visible.
    const bool ok = grab_images(*api, camera.handle(), setup, out, &report);
    out << format_grab_summary(cmd.camera, report) << "\n";
    // A DataFormat with no name prints as three-digit hexadecimal, for example 0x300.
    const std::string name = data_format_name(layout->data_format);
    out << "images   " << width << " x " << height << ", " << layout->pixel_bits
        << " bits per pixel, DataFormat " << (name.empty() ? hex(layout->data_format, 3) : name)
        << ", " << layout->image_bytes() << " bytes each\n";
    // Printed only when at least one file was written; "to LAST" is added only when the first and
    // last names differ.
    if (!report.first_file.empty())
        out << "files    " << report.first_file
            << (report.last_file != report.first_file ? " to " + report.last_file : "") << " in "
            << cmd.grab.out_folder << " (" << layout->file_bits() << "-bit grey)\n";
    // The report's error word is appended in parentheses only when it is non-zero and its hex text
    // is not already in the message, so it never appears twice.
    if (!ok)
        return failed(err, "grab",
                      report.word != 0 &&
                              report.error.find(word_hex(report.word)) == std::string::npos
                          ? report.error + " (" + word_hex(report.word) + ")"
                          : report.error);
    return kExitOk;
}

} // namespace

int run_clhs_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const ToolContext& context) {
    const ParsedCommandLine parsed = parse_command_line(args);
    // Every parse failure is a usage error: it prints a hint toward --help and returns kExitUsage.
    if (!parsed.command) {
        err << "qvr-clhs: " << parsed.error << "\n(qvr-clhs --help shows the commands)\n";
        return kExitUsage;
    }
    const ToolCommand& cmd = *parsed.command;
    switch (cmd.command) {
    case Command::Help:
        out << kUsageText;
        return kExitOk;
    case Command::Version:
        return run_version(context, out);
    case Command::List:
        return run_list(cmd, context, out, err);
    case Command::Info:
        return run_info(cmd, context, out, err);
    case Command::Telegram:
        return run_telegram(cmd, context, out, err);
    case Command::Grab:
        return run_grab(cmd, context, out, err);
    }
    // Reached only if cmd.command holds a value outside the enum.
    return kExitUsage;
}

} // namespace qvr::clhs_tool
