/*
 * Loads the CLHS shared library at run time, resolves each export by name into a typed function
 * pointer, and wraps the pointers in a ClhsApi whose methods forward straight to them.
 * load_clhs_library fails as a whole, returning null and a reason, when the library cannot be
 * loaded or any single export is missing; only on success does it report the loaded path. The
 * returned LoadedClhsApi holds the SharedLibrary together with the pointers resolved from it.
 * Image events are eventfd-backed AppEvents created per request.
 */
#include "tools/qvr-clhs/clhs_api.h"

#include "clhs/include/jov_clhs.h"
#include "platform/app_event.h"
#include "platform/library.h"

namespace qvr::clhs_tool {

namespace {

// The library's kind of event: an eventfd of this process (platform/app_event.h).
class EventFdImageEvent final : public ImageEvent {
public:
    explicit EventFdImageEvent(platform::AppEvent event) : event_(std::move(event)) {}
    void* handle() const override { return event_.handle(); }
    platform::WaitResult wait(std::uint32_t timeout_ms) const override {
        return event_.wait(timeout_ms);
    }

private:
    platform::AppEvent event_;
};

// The exports as the public header declares them.
struct Exports {
    // decltype of the header's own declarations makes each pointer type match the export exactly.
    // Every pointer stays null until bind fills it.
    decltype(&::Open_Cam) open_cam = nullptr;
    decltype(&::Close_Cam) close_cam = nullptr;
    decltype(&::Control_Command) control_command = nullptr;
    decltype(&::Set_Image_Buffer) set_image_buffer = nullptr;
    decltype(&::Cancel_Images) cancel_images = nullptr;
    decltype(&::Get_Transfer_Parameters) get_transfer_parameters = nullptr;
    decltype(&::Set_Transfer_Parameters) set_transfer_parameters = nullptr;
    decltype(&::QVR_GetVersion) get_version = nullptr;
    decltype(&::Get_CLHS_dc) get_dc = nullptr;
};

class LoadedClhsApi final : public ClhsApi {
public:
    // The library handle is moved in, and the export table is copied.
    LoadedClhsApi(platform::SharedLibrary library, const Exports& exports)
        : library_(std::move(library)), x_(exports) {}

    std::uint32_t Open_Cam(std::uint32_t number_and_mode, void** handle) override {
        return x_.open_cam(number_and_mode, handle);
    }
    std::uint32_t Close_Cam(void** handle) override { return x_.close_cam(handle); }
    std::uint32_t Control_Command(void* handle, void* telegram, std::uint32_t size_in, void* answer,
                                  std::uint32_t size_out) override {
        return x_.control_command(handle, telegram, size_in, answer, size_out);
    }
    std::uint32_t Set_Image_Buffer(void* handle, void* event, std::uint32_t mode,
                                   std::uint32_t first, std::uint32_t last, std::uint32_t unused,
                                   void* buffer, std::uint32_t length,
                                   std::uint32_t* status) override {
        return x_.set_image_buffer(handle, event, mode, first, last, unused, buffer, length,
                                   status);
    }
    std::uint32_t Cancel_Images(void* handle) override { return x_.cancel_images(handle); }
    std::uint32_t Get_Transfer_Parameters(void* handle, void* buffer, std::uint32_t size) override {
        return x_.get_transfer_parameters(handle, buffer, size);
    }
    std::uint32_t Set_Transfer_Parameters(void* handle, const void* buffer,
                                          std::uint32_t size) override {
        return x_.set_transfer_parameters(handle, buffer, size);
    }
    void QVR_GetVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* patch,
                        std::int32_t* build) override {
        x_.get_version(major, minor, patch, build);
    }
    // Get_CLHS_dc's untyped result is cast to the block type. query_camera treats a null result as
    // "no record".
    clhs::Cqvr_clhs_dc* dc() override { return static_cast<clhs::Cqvr_clhs_dc*>(x_.get_dc()); }

    // A failed eventfd creation yields null rather than an invalid event, so callers must check
    // the result.
    std::unique_ptr<ImageEvent> create_event() override {
        platform::AppEvent event = platform::AppEvent::create();
        if (!event.valid())
            return nullptr;
        return std::make_unique<EventFdImageEvent>(std::move(event));
    }

private:
    platform::SharedLibrary library_;
    Exports x_;
};

// The pointer is looked up by name. The error is written only when the lookup fails and a string
// was given, with the library's reason appended when it gave one.
template <typename F>
bool bind(const platform::SharedLibrary& lib, const char* name, F& out, std::string* error) {
    std::string reason;
    out = lib.function<F>(name, &reason);
    if (out == nullptr && error != nullptr)
        *error = std::string(kClhsLibraryName) + " has no export " + name +
                 (reason.empty() ? "" : ": " + reason);
    return out != nullptr;
}

} // namespace

std::unique_ptr<ClhsApi> load_clhs_library(std::string* error, std::string* path) {
    std::string reason;
    platform::SharedLibrary lib = platform::SharedLibrary::load(kClhsLibraryName, &reason);
    if (!lib.valid()) {
        if (error != nullptr)
            *error = std::string("cannot load ") + kClhsLibraryName +
                     (reason.empty() ? "" : ": " + reason);
        return nullptr;
    }
    Exports x;
    // The chain short-circuits, so the first missing export stops loading and the error names only
    // that one.
    if (!bind(lib, "Open_Cam", x.open_cam, error) || !bind(lib, "Close_Cam", x.close_cam, error) ||
        !bind(lib, "Control_Command", x.control_command, error) ||
        !bind(lib, "Set_Image_Buffer", x.set_image_buffer, error) ||
        !bind(lib, "Cancel_Images", x.cancel_images, error) ||
        !bind(lib, "Get_Transfer_Parameters", x.get_transfer_parameters, error) ||
        !bind(lib, "Set_Transfer_Parameters", x.set_transfer_parameters, error) ||
        !bind(lib, "QVR_GetVersion", x.get_version, error) ||
        !bind(lib, "Get_CLHS_dc", x.get_dc, error))
        return nullptr;
    // path is filled only after every export resolved.
    if (path != nullptr)
        *path = lib.path();
    return std::make_unique<LoadedClhsApi>(std::move(lib), x);
}

} // namespace qvr::clhs_tool
