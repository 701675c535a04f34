/*
 * Loads the Sapera class and corapi shared libraries on first use, binds their entry points into
 * one Entries table, and forwards every SapManager, Cor* and object call through that table.
 * runtime() binds under a mutex and publishes the finished table through an atomic pointer, so
 * later callers skip the lock. A failed bind publishes nothing, keeps its reason for
 * runtime_problem(), and is tried again on the next call. Free functions report false, zero, null
 * or SAP_STATUS_NO_RUNTIME while unbound, while object wrappers come only from make() and call the
 * table directly afterwards.
 */
#include "clhs/grabbers/dalsa/sapera.h"

#include "platform/library.h"

#include <atomic>
#include <mutex>
#include <type_traits>

namespace qvr::clhs::sapera {
namespace {

// Shared binding state; lock guards all three other fields, and entries is written only while
// bound is false.
struct Binding {
    std::mutex lock;
    Entries entries;
    bool bound = false;
    std::string problem;
};

Binding& binding() {
    // Because the Binding is never deleted, the &b.entries pointer that runtime() hands out stays
    // valid even while static objects are destroyed at exit.
    static Binding* b = new Binding; // never destroyed: the runtime stays loaded
    return *b;
}

// Set once the runtime is bound; it never changes afterwards.
std::atomic<const Entries*> g_entries{nullptr};

// Loads both libraries and binds every entry point, or leaves nothing loaded.
bool bind(Entries& e, std::string& problem) {
    // One reason string serves both loads and every symbol lookup; each failure message copies its
    // contents at that moment.
    std::string reason;
    platform::SharedLibrary classes = platform::SharedLibrary::load(kSaperaClassLibrary, &reason);
    if (!classes.valid()) {
        problem = std::string("LoadLibrary ") + kSaperaClassLibrary + " failed: " + reason;
        return false;
    }
    platform::SharedLibrary cor = platform::SharedLibrary::load(kSaperaCorApi, &reason);
    if (!cor.valid()) {
        problem = std::string("LoadLibrary ") + kSaperaCorApi + " failed: " + reason;
        return false;
    }
    // Entries are collected in a local table so the caller's e is left untouched when any lookup
    // fails; it is copied only after all succeed.
    Entries bound;
    bool complete = true;
    // The slot's declared pointer type picks the function type to look up. Binding continues after
    // a miss, but only the first missing name is kept: if two entries are missing, problem names
    // the one that comes first in the macro lists.
    auto take = [&](const platform::SharedLibrary& lib, const char* name, auto& slot) {
        slot = lib.function<std::remove_reference_t<decltype(slot)>>(name, &reason);
        if (slot == nullptr && complete) {
            complete = false;
            problem = std::string("entry point ") + name + " missing: " + reason;
        }
    };
// The X-macro lists supply each name once; #name must match both the exported symbol and the
// Entries field of the same name.
#define QVR_BIND_CLASS(name) take(classes, #name, bound.name);
#define QVR_BIND_COR(name) take(cor, #name, bound.name);
    QVR_SAPERA_CLASS_ENTRY_POINTS(QVR_BIND_CLASS)
    QVR_SAPERA_CORAPI_ENTRY_POINTS(QVR_BIND_COR)
#undef QVR_BIND_CLASS
#undef QVR_BIND_COR
    if (!complete) {
        return false;
    }
    e = bound;
    classes.release(); // loaded for the rest of the process
    cor.release();
    // Clears a message left by an earlier failed attempt, since runtime() retries bind after a
    // failure.
    problem.clear();
    return true;
}

} // namespace

const Entries* runtime() {
    // Fast path: the acquire load pairs with the release store below, so a caller seeing the
    // pointer also sees the fully written entries without taking the lock.
    if (const Entries* e = g_entries.load(std::memory_order_acquire)) {
        return e;
    }
    Binding& b = binding();
    std::lock_guard lock(b.lock);
    // Checked again under the lock because another thread may have finished binding while this one
    // waited; once bound is true it never reverts.
    if (!b.bound) {
        b.bound = bind(b.entries, b.problem);
        if (b.bound) {
            g_entries.store(&b.entries, std::memory_order_release);
        }
    }
    // Returns null on failure without publishing anything, so the next call attempts the whole
    // bind again.
    return b.bound ? &b.entries : nullptr;
}

// Returns the message from the most recent failed bind, cleared once a bind succeeds.
std::string runtime_problem() {
    Binding& b = binding();
    std::lock_guard lock(b.lock);
    return b.problem;
}

// ---------------------------------------------------------------------------
// SapManager and corapi

namespace SapManager {

// Each SapManager wrapper calls runtime() first, so the first call to any of them triggers
// loading; a nonzero result from the entry point maps to true.
bool Open() {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_Open() != 0;
}

bool Close() {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_Close() != 0;
}

bool GetVersionInfo(SapVersionInfo* info) {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_GetVersionInfo(info) != 0;
}

// Returns 0 when unbound, which looks the same as finding no servers; runtime() or
// runtime_problem() tells the two apart.
int GetServerCount() {
    const Entries* r = runtime();
    return r != nullptr ? r->SapManager_GetServerCount() : 0;
}

bool GetServerName(int server_index, char* name, int size) {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_GetServerName(server_index, name, size) != 0;
}

bool GetServerSerialNumber(int server_index, char* text, int size) {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_GetServerSerialNumber(server_index, text, size) != 0;
}

bool ReadDeviceInfoValue(int server_index, const char* name, char* value, int size) {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_ReadDeviceInfoValue(server_index, name, value, size) != 0;
}

int GetResourceCount(int server_index, int resource_type) {
    const Entries* r = runtime();
    return r != nullptr ? r->SapManager_GetResourceCount(server_index, resource_type) : 0;
}

// Overload taking a name routes to the separate ByName entry point rather than the index-based
// one.
int GetResourceCount(const char* server_name, int resource_type) {
    const Entries* r = runtime();
    return r != nullptr ? r->SapManager_GetResourceCountByName(server_name, resource_type) : 0;
}

SapServerHandle GetServerHandle(int server_index) {
    const Entries* r = runtime();
    return r != nullptr ? r->SapManager_GetServerHandle(server_index) : nullptr;
}

int GetCommandTimeout() {
    const Entries* r = runtime();
    return r != nullptr ? r->SapManager_GetCommandTimeout() : 0;
}

bool SetCommandTimeout(int ms) {
    const Entries* r = runtime();
    return r != nullptr && r->SapManager_SetCommandTimeout(ms) != 0;
}

bool InternalCommand(int server_index, std::uint32_t command, const void* in, int in_size,
                     void* out, int out_size) {
    const Entries* r = runtime();
    return r != nullptr &&
           r->SapManager_InternalCommand(server_index, command, in, in_size, out, out_size) != 0;
}

// SAP_STATUS_NO_RUNTIME lets callers tell a missing runtime apart from a status reported by the
// library.
SapStatus GetLastStatus() {
    const Entries* r = runtime();
    return r != nullptr ? r->SapManager_GetLastStatus() : SAP_STATUS_NO_RUNTIME;
}

} // namespace SapManager

// The Cor* wrappers pass the library's status through unchanged instead of folding it to bool.
SapStatus CorManControl(SapServerHandle server, std::uint32_t command, const void* in,
                        std::uint32_t in_size, void* out, std::uint32_t out_size) {
    const Entries* r = runtime();
    return r != nullptr ? r->CorManControl(server, command, in, in_size, out, out_size)
                        : SAP_STATUS_NO_RUNTIME;
}

SapStatus CorManInternalCmd(SapServerHandle server, std::uint32_t command, const void* in,
                            std::uint32_t in_size, void* out, std::uint32_t out_size) {
    const Entries* r = runtime();
    return r != nullptr ? r->CorManInternalCmd(server, command, in, in_size, out, out_size)
                        : SAP_STATUS_NO_RUNTIME;
}

SapStatus CorAcqDeviceIsFeatureAvailable(SapDeviceHandle device, const char* name,
                                         SapBool* available) {
    const Entries* r = runtime();
    return r != nullptr ? r->CorAcqDeviceIsFeatureAvailable(device, name, available)
                        : SAP_STATUS_NO_RUNTIME;
}

SapStatus CorAcqDeviceGetFeatureValueByName(SapDeviceHandle device, const char* name, void* value,
                                            std::uint32_t size) {
    const Entries* r = runtime();
    return r != nullptr ? r->CorAcqDeviceGetFeatureValueByName(device, name, value, size)
                        : SAP_STATUS_NO_RUNTIME;
}

SapStatus CorAcqDeviceSetFeatureValueByName(SapDeviceHandle device, const char* name,
                                            const void* value, std::uint32_t size) {
    const Entries* r = runtime();
    return r != nullptr ? r->CorAcqDeviceSetFeatureValueByName(device, name, value, size)
                        : SAP_STATUS_NO_RUNTIME;
}

// ---------------------------------------------------------------------------
// Objects. An object exists only while the runtime is bound (it was made by
// it), so its methods call the bound entries directly.

namespace {

// Dereferences without a check, so it may be called only after runtime() has succeeded; as binding
// never reverts, the table stays valid from then on.
const Entries& bound() {
    return *runtime();
}

} // namespace

// Returns null if the runtime cannot be bound or New yields no object; otherwise the wrapper owns
// obj and its destructor deletes it through the table.
std::unique_ptr<SapAcquisition> SapAcquisition::make(SapLocation location) {
    const Entries* r = runtime();
    SapAcquisitionObj* obj = r != nullptr ? r->SapAcquisition_New(location) : nullptr;
    return obj != nullptr ? std::unique_ptr<SapAcquisition>(new SapAcquisition(obj)) : nullptr;
}
// Deletes the underlying object without calling Destroy first; callers that used Create must call
// Destroy themselves.
SapAcquisition::~SapAcquisition() {
    bound().SapAcquisition_Delete(obj_);
}
bool SapAcquisition::SetLocation(SapLocation location) {
    return bound().SapAcquisition_SetLocation(obj_, location) != 0;
}
bool SapAcquisition::Create() {
    return bound().SapAcquisition_Create(obj_) != 0;
}
bool SapAcquisition::Destroy() {
    return bound().SapAcquisition_Destroy(obj_) != 0;
}
bool SapAcquisition::SetParameter(std::uint32_t parameter, std::int32_t value, bool update_now) {
    // The bool is passed to the entry point as 1 or 0.
    return bound().SapAcquisition_SetParameter(obj_, parameter, value, update_now ? 1 : 0) != 0;
}

std::unique_ptr<SapFeature> SapFeature::make(SapLocation location) {
    const Entries* r = runtime();
    SapFeatureObj* obj = r != nullptr ? r->SapFeature_New(location) : nullptr;
    return obj != nullptr ? std::unique_ptr<SapFeature>(new SapFeature(obj)) : nullptr;
}
SapFeature::~SapFeature() {
    bound().SapFeature_Delete(obj_);
}
bool SapFeature::Create() {
    return bound().SapFeature_Create(obj_) != 0;
}
bool SapFeature::Destroy() {
    return bound().SapFeature_Destroy(obj_) != 0;
}
bool SapFeature::GetType(int* type) {
    return bound().SapFeature_GetType(obj_, type) != 0;
}
bool SapFeature::GetArrayLength(int* length) {
    return bound().SapFeature_GetArrayLength(obj_, length) != 0;
}

// read_only is passed as 1 or 0; a null result from New gives a null pointer here.
std::unique_ptr<SapAcqDevice> SapAcqDevice::make(SapLocation location, bool read_only) {
    const Entries* r = runtime();
    SapAcqDeviceObj* obj =
        r != nullptr ? r->SapAcqDevice_New(location, read_only ? 1 : 0) : nullptr;
    return obj != nullptr ? std::unique_ptr<SapAcqDevice>(new SapAcqDevice(obj)) : nullptr;
}
SapAcqDevice::~SapAcqDevice() {
    bound().SapAcqDevice_Delete(obj_);
}
bool SapAcqDevice::Create() {
    return bound().SapAcqDevice_Create(obj_) != 0;
}
bool SapAcqDevice::Destroy() {
    return bound().SapAcqDevice_Destroy(obj_) != 0;
}
SapDeviceHandle SapAcqDevice::GetHandle() {
    return bound().SapAcqDevice_GetHandle(obj_);
}
bool SapAcqDevice::GetLabel(char* label, int size) {
    return bound().SapAcqDevice_GetLabel(obj_, label, size) != 0;
}
// A null feature returns false without calling the runtime; otherwise the feature's underlying
// object is filled in place.
bool SapAcqDevice::GetFeatureInfo(const char* name, SapFeature* feature) {
    return feature != nullptr &&
           bound().SapAcqDevice_GetFeatureInfo(obj_, name, feature->object()) != 0;
}

// Every argument goes to SapBuffer_New unchanged; only a null object from New, or an unbound
// runtime, yields null.
std::unique_ptr<SapBuffer> SapBuffer::make(int count, int width, int height, std::uint32_t format,
                                           int type, SapLocation location) {
    const Entries* r = runtime();
    SapBufferObj* obj =
        r != nullptr ? r->SapBuffer_New(count, width, height, format, type, location) : nullptr;
    return obj != nullptr ? std::unique_ptr<SapBuffer>(new SapBuffer(obj)) : nullptr;
}
SapBuffer::~SapBuffer() {
    bound().SapBuffer_Delete(obj_);
}
bool SapBuffer::SetWidth(int width) {
    return bound().SapBuffer_SetWidth(obj_, width) != 0;
}
bool SapBuffer::SetHeight(int height) {
    return bound().SapBuffer_SetHeight(obj_, height) != 0;
}
bool SapBuffer::SetPixelDepth(int bits) {
    return bound().SapBuffer_SetPixelDepth(obj_, bits) != 0;
}
bool SapBuffer::Create() {
    return bound().SapBuffer_Create(obj_) != 0;
}
bool SapBuffer::Destroy() {
    return bound().SapBuffer_Destroy(obj_) != 0;
}
bool SapBuffer::Clear() {
    return bound().SapBuffer_Clear(obj_) != 0;
}
// Returns the entry point's int as is, with no separate failure value.
int SapBuffer::GetIndex() {
    return bound().SapBuffer_GetIndex(obj_);
}
bool SapBuffer::SetIndex(int index) {
    return bound().SapBuffer_SetIndex(obj_, index) != 0;
}
bool SapBuffer::GetState(int index, std::uint32_t* state) {
    return bound().SapBuffer_GetState(obj_, index, state) != 0;
}
bool SapBuffer::GetAddress(int index, void** address) {
    return bound().SapBuffer_GetAddress(obj_, index, address) != 0;
}
bool SapBuffer::GetSpaceUsed(int index, int* bytes) {
    return bound().SapBuffer_GetSpaceUsed(obj_, index, bytes) != 0;
}
int SapBuffer::GetBytesPerPixel() {
    return bound().SapBuffer_GetBytesPerPixel(obj_);
}

// Both acq and buffers must be non-null, or make returns null without calling New; the new
// transfer refers to their underlying objects, so they must outlive it.
std::unique_ptr<SapAcqToBuf> SapAcqToBuf::make(SapAcquisition* acq, SapBuffer* buffers,
                                               SapXferCallback callback, void* context) {
    const Entries* r = runtime();
    SapAcqToBufObj* obj =
        r != nullptr && acq != nullptr && buffers != nullptr
            ? r->SapAcqToBuf_New(acq->object(), buffers->object(), callback, context)
            : nullptr;
    return obj != nullptr ? std::unique_ptr<SapAcqToBuf>(new SapAcqToBuf(obj)) : nullptr;
}
SapAcqToBuf::~SapAcqToBuf() {
    bound().SapAcqToBuf_Delete(obj_);
}
// Replaces the callback and context given to make; both are passed to the library as given.
bool SapAcqToBuf::SetCallbackInfo(SapXferCallback callback, void* context) {
    return bound().SapAcqToBuf_SetCallbackInfo(obj_, callback, context) != 0;
}
bool SapAcqToBuf::Create() {
    return bound().SapAcqToBuf_Create(obj_) != 0;
}
bool SapAcqToBuf::Destroy() {
    return bound().SapAcqToBuf_Destroy(obj_) != 0;
}
bool SapAcqToBuf::Grab() {
    return bound().SapAcqToBuf_Grab(obj_) != 0;
}
bool SapAcqToBuf::Freeze() {
    return bound().SapAcqToBuf_Freeze(obj_) != 0;
}
// ms is handed straight to the library's wait call; false means the entry point returned zero.
bool SapAcqToBuf::Wait(int ms) {
    return bound().SapAcqToBuf_Wait(obj_, ms) != 0;
}
bool SapAcqToBuf::IsGrabbing() {
    return bound().SapAcqToBuf_IsGrabbing(obj_) != 0;
}

} // namespace qvr::clhs::sapera
