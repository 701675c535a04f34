// libcorapi.so of the simulated Sapera runtime: the five corapi calls the
// library makes, carried out by the runtime in libSapClassBasic86.so.
#include <type_traits>

#include "sim/runtimes/dalsa/corapi_bridge.h"

// C linkage and default visibility keep each export under its plain name and visible from outside
// the library, whatever the default visibility of the build.
#define QVR_EXPORT extern "C" __attribute__((visibility("default")))

QVR_EXPORT SapStatus CorManControl(SapServerHandle server, std::uint32_t command, const void* in,
                                   std::uint32_t in_size, void* out, std::uint32_t out_size) {
    // Every export forwards its arguments unchanged to the same-named entry of the table, fetching
    // the table on each call, so the status it returns is the runtime's own.
    return QvrSimSaperaCorApiTable()->CorManControl(server, command, in, in_size, out, out_size);
}

QVR_EXPORT SapStatus CorManInternalCmd(SapServerHandle server, std::uint32_t command,
                                       const void* in, std::uint32_t in_size, void* out,
                                       std::uint32_t out_size) {
    return QvrSimSaperaCorApiTable()->CorManInternalCmd(server, command, in, in_size, out,
                                                        out_size);
}

QVR_EXPORT SapStatus CorAcqDeviceIsFeatureAvailable(SapDeviceHandle device, const char* name,
                                                    SapBool* available) {
    return QvrSimSaperaCorApiTable()->CorAcqDeviceIsFeatureAvailable(device, name, available);
}

QVR_EXPORT SapStatus CorAcqDeviceGetFeatureValueByName(SapDeviceHandle device, const char* name,
                                                       void* value, std::uint32_t size) {
    return QvrSimSaperaCorApiTable()->CorAcqDeviceGetFeatureValueByName(device, name, value, size);
}

QVR_EXPORT SapStatus CorAcqDeviceSetFeatureValueByName(SapDeviceHandle device, const char* name,
                                                       const void* value, std::uint32_t size) {
    return QvrSimSaperaCorApiTable()->CorAcqDeviceSetFeatureValueByName(device, name, value, size);
}

// The exports have exactly the shapes the back-end binds.
#define QVR_CHECK_EXPORT(name) static_assert(std::is_same_v<decltype(&::name), name##_t>);
// The check is expanded once per entry point, so an export whose signature differs from its
// name##_t pointer type stops the build.
QVR_SAPERA_CORAPI_ENTRY_POINTS(QVR_CHECK_EXPORT)
