/*
 * Stands in for the copy routines by recording their calls. Each call bumps the shared count,
 * stores its arguments in the one CopyCall that copy_calls returns, and answers with that record's
 * preset result. A test sets result before the port's call and reads the record after it.
 */
#include "copy_standin.h"

namespace qvr::test {

CopyCall& copy_calls() {
    // A single record for the whole process, built on first use; later calls overwrite it and the
    // count keeps growing unless a test resets it.
    static CopyCall call;
    return call;
}

} // namespace qvr::test

namespace qvr::clhs {

std::uint32_t image_copy(const CopyParams& port, const void* in, void* out, int addoutline,
                         int addinline, CopyLog*) {
    test::CopyCall& c = test::copy_calls();
    ++c.calls;
    c.params = port;
    // A null name is stored as an empty string, since a std::string cannot be built from null.
    c.port_name = port.port_name != nullptr ? port.port_name : "";
    c.in = in;
    c.out = out;
    c.addoutline = addoutline;
    c.addinline = addinline;
    return c.result;
}

std::uint32_t image_copy(const CopyParams& port, const void* in, void* out, const line_struct&,
                         CopyLog* log) {
    return image_copy(port, in, out, 0, 0, log);
}

std::uint32_t get_lane_struct_from_ini(const CopyParams& port, const char* ini_path,
                                       const CameraIdent& camera, line_struct*, CopyLog*) {
    test::CopyCall& c = test::copy_calls();
    ++c.calls;
    c.params = port;
    c.ini_path = ini_path != nullptr ? ini_path : "";
    c.camera = camera;
    return c.result;
}

} // namespace qvr::clhs
