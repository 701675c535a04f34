// The Sapera runtime as the DALSA back-end calls it: the class library and
// corapi bound at the first call, and thin C++ wrappers that read like the
// classes they stand for (SapManager::GetServerHandle(n), m_Buffers->Create()).
//
// Delayed loading: nothing here is linked against the runtime. The first call
// loads "SapClassBasic86" and "corapi" by name (platform/library.h) and binds
// every entry point of sapera_runtime.h; while that fails (a machine without
// Sapera), every call fails the way the runtime reports failures (SapBool 0,
// a null object or handle, status SAP_STATUS_NO_RUNTIME) and loading is tried
// again at the next call. Once bound, the libraries stay loaded until the
// process ends. Thread-safe.
#pragma once

#include "clhs/grabbers/dalsa/sapera_runtime.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qvr::clhs::sapera {

// The bound entry points.
struct Entries {
#define QVR_SAPERA_MEMBER(name) name##_t name = nullptr;
    QVR_SAPERA_CLASS_ENTRY_POINTS(QVR_SAPERA_MEMBER)
    QVR_SAPERA_CORAPI_ENTRY_POINTS(QVR_SAPERA_MEMBER)
#undef QVR_SAPERA_MEMBER
};

// The runtime, bound now if it was not yet; null while it cannot be loaded.
const Entries* runtime();
// Why the last attempt to bind the runtime failed (empty once bound).
std::string runtime_problem();

namespace SapManager {
bool Open();
bool Close();
bool GetVersionInfo(SapVersionInfo* info);
int GetServerCount();
bool GetServerName(int server_index, char* name, int size);
bool GetServerSerialNumber(int server_index, char* text, int size);
bool ReadDeviceInfoValue(int server_index, const char* name, char* value, int size);
int GetResourceCount(int server_index, int resource_type);
int GetResourceCount(const char* server_name, int resource_type);
SapServerHandle GetServerHandle(int server_index);
int GetCommandTimeout();
bool SetCommandTimeout(int ms);
bool InternalCommand(int server_index, std::uint32_t command, const void* in, int in_size,
                     void* out, int out_size);
SapStatus GetLastStatus();
} // namespace SapManager

SapStatus CorManControl(SapServerHandle server, std::uint32_t command, const void* in,
                        std::uint32_t in_size, void* out, std::uint32_t out_size);
SapStatus CorManInternalCmd(SapServerHandle server, std::uint32_t command, const void* in,
                            std::uint32_t in_size, void* out, std::uint32_t out_size);
SapStatus CorAcqDeviceIsFeatureAvailable(SapDeviceHandle device, const char* name,
                                         SapBool* available);
SapStatus CorAcqDeviceGetFeatureValueByName(SapDeviceHandle device, const char* name, void* value,
                                            std::uint32_t size);
SapStatus CorAcqDeviceSetFeatureValueByName(SapDeviceHandle device, const char* name,
                                            const void* value, std::uint32_t size);

// The class library's objects. Each owns its runtime object (deleted with
// it); make() gives nothing when the runtime cannot construct one.
class SapAcquisition {
public:
    static std::unique_ptr<SapAcquisition> make(SapLocation location);
    ~SapAcquisition();
    bool SetLocation(SapLocation location); // SapXferNode::SetLocation
    bool Create();
    bool Destroy();
    bool SetParameter(std::uint32_t parameter, std::int32_t value, bool update_now);
    SapAcquisitionObj* object() const { return obj_; }

private:
    explicit SapAcquisition(SapAcquisitionObj* obj) : obj_(obj) {}
    SapAcquisitionObj* obj_;
};

class SapFeature {
public:
    static std::unique_ptr<SapFeature> make(SapLocation location);
    ~SapFeature();
    bool Create();
    bool Destroy();
    bool GetType(int* type);
    bool GetArrayLength(int* length);
    SapFeatureObj* object() const { return obj_; }

private:
    explicit SapFeature(SapFeatureObj* obj) : obj_(obj) {}
    SapFeatureObj* obj_;
};

class SapAcqDevice {
public:
    static std::unique_ptr<SapAcqDevice> make(SapLocation location, bool read_only);
    ~SapAcqDevice();
    bool Create();
    bool Destroy();
    SapDeviceHandle GetHandle();
    bool GetLabel(char* label, int size);
    bool GetFeatureInfo(const char* name, SapFeature* feature);

private:
    explicit SapAcqDevice(SapAcqDeviceObj* obj) : obj_(obj) {}
    SapAcqDeviceObj* obj_;
};

class SapBuffer {
public:
    static std::unique_ptr<SapBuffer> make(int count, int width, int height, std::uint32_t format,
                                           int type, SapLocation location);
    ~SapBuffer();
    bool SetWidth(int width);
    bool SetHeight(int height);
    bool SetPixelDepth(int bits);
    bool Create();
    bool Destroy();
    bool Clear();
    int GetIndex();
    bool SetIndex(int index);
    bool GetState(int index, std::uint32_t* state);
    bool GetAddress(int index, void** address);
    bool GetSpaceUsed(int index, int* bytes);
    int GetBytesPerPixel();
    SapBufferObj* object() const { return obj_; }

private:
    explicit SapBuffer(SapBufferObj* obj) : obj_(obj) {}
    SapBufferObj* obj_;
};

class SapAcqToBuf {
public:
    static std::unique_ptr<SapAcqToBuf> make(SapAcquisition* acq, SapBuffer* buffers,
                                             SapXferCallback callback, void* context);
    ~SapAcqToBuf();
    bool SetCallbackInfo(SapXferCallback callback, void* context);
    bool Create();
    bool Destroy();
    bool Grab();
    bool Freeze();
    bool Wait(int ms);
    bool IsGrabbing();

private:
    explicit SapAcqToBuf(SapAcqToBufObj* obj) : obj_(obj) {}
    SapAcqToBufObj* obj_;
};

} // namespace qvr::clhs::sapera
