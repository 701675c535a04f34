// The state of a named system service (the Windows service control manager's
// answer for, say, "Siso Generic Service").
//
// Linux has no such services, so the state is read from a small state file:
// <root>/<service name>, whose first word is "running" or "stopped" (any
// case). The root is the folder the environment variable QVR_SERVICE_ROOT
// names; the simulated machine writes its services there. Without that
// variable (a real Linux machine) every service is Unknown: none of the
// vendors' Windows services exists here, so nothing can be running that
// disturbs a grabber.
//
// A name that could leave the root (empty, ".", "..", or with '/' or a NUL)
// is Unknown without reading anything.
#pragma once

#include <string>

namespace qvr::platform {

enum class ServiceState {
    Stopped,
    Running,
    Unknown, // no state file, an unreadable one, or no service root
};

inline constexpr const char* kServiceRootEnvironment = "QVR_SERVICE_ROOT";

// "stopped", "running" or "unknown".
const char* service_state_name(ServiceState state);

// The state of `name` under QVR_SERVICE_ROOT (Unknown without it).
ServiceState service_state(const std::string& name);
// The state of `name` under `root`.
ServiceState service_state(const std::string& root, const std::string& name);

} // namespace qvr::platform
