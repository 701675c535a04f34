// What qvr-clhs uses of the camera interface library jov_clhs: its exports,
// the device-control object it hands out, and the kind of event an
// application passes with an image buffer. The tool reaches the library only
// through this interface; the program loads the real library by its ".dll"
// name, the tests put a scripted one in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clhs/discovery/Cqvr_clhs_dc.h"
#include "platform/sync.h"

namespace qvr::clhs_tool {

// An event the application makes and hands the library with an image
// buffer; the library sets it when the buffer is done.
class ImageEvent {
public:
    virtual ~ImageEvent() = default;
    // The value passed as the event argument of Set_Image_Buffer.
    virtual void* handle() const = 0;
    // Waits until the event is set (it stays set): Signaled, Timeout or Failed.
    virtual platform::WaitResult wait(std::uint32_t timeout_ms) const = 0;
};

class ClhsApi {
public:
    virtual ~ClhsApi() = default;

    virtual std::uint32_t Open_Cam(std::uint32_t number_and_mode, void** handle) = 0;
    virtual std::uint32_t Close_Cam(void** handle) = 0;
    virtual std::uint32_t Control_Command(void* handle, void* telegram, std::uint32_t size_in,
                                          void* answer, std::uint32_t size_out) = 0;
    virtual std::uint32_t Set_Image_Buffer(void* handle, void* event, std::uint32_t mode,
                                           std::uint32_t first, std::uint32_t last,
                                           std::uint32_t unused, void* buffer, std::uint32_t length,
                                           std::uint32_t* status) = 0;
    virtual std::uint32_t Cancel_Images(void* handle) = 0;
    virtual std::uint32_t Get_Transfer_Parameters(void* handle, void* buffer,
                                                  std::uint32_t size) = 0;
    virtual std::uint32_t Set_Transfer_Parameters(void* handle, const void* buffer,
                                                  std::uint32_t size) = 0;
    virtual void QVR_GetVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* patch,
                                std::int32_t* build) = 0;
    // The library's device-control object (Get_CLHS_dc); none when it has none.
    virtual clhs::Cqvr_clhs_dc* dc() = 0;

    // A new event of the kind Set_Image_Buffer takes; none when the system
    // cannot make one.
    virtual std::unique_ptr<ImageEvent> create_event() = 0;
};

// The library file qvr-clhs loads.
inline constexpr const char* kClhsLibraryName = "jov_clhs.dll";

// Loads jov_clhs by its ".dll" name (platform/library.h) and binds every
// export the tool uses; none, with the reason in *error, when the library or
// one of its exports is missing. `path`, when given, receives the file loaded.
std::unique_ptr<ClhsApi> load_clhs_library(std::string* error, std::string* path = nullptr);

} // namespace qvr::clhs_tool
