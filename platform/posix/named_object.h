// Internal to the POSIX platform layer: the store behind every named kernel
// object (shared memory blocks, named mutexes, named events).
//
// A named object is a file in /dev/shm whose name carries the user id, created
// with mode 0600 and refused when another user owns it, so objects of
// different users never meet. Two one-byte OFD record locks on the file carry
// its life:
//   - the holder byte: every holder keeps a read lock on it for as long as it
//     holds the object. The kernel drops the lock when the holder closes or
//     dies (also by SIGKILL), so "nobody holds it" is exactly "a write lock on
//     the holder byte can be had".
//   - the gate byte: openers and the closers take a write lock on it, which
//     makes "is anyone holding it? then attach, else (re)create" one step.
// A block without holders counts as absent: the next opener creates it afresh
// (zero-filled), and the last holder that closes cleanly removes the file.
#pragma once

#ifndef QVR_PLATFORM_INTERNAL
#error "platform/posix/named_object.h is internal to the platform layer"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qvr::platform::posix {

enum class ObjectKind { Memory, Mutex, Event };

// File of the named object `name` of this kind for the current user.
std::string named_object_path(ObjectKind kind, const std::string& name);

class NamedBlock {  // movable, not copyable
public:
    NamedBlock() = default;
    NamedBlock(NamedBlock&& other) noexcept;
    NamedBlock& operator=(NamedBlock&& other) noexcept;
    NamedBlock(const NamedBlock&) = delete;
    NamedBlock& operator=(const NamedBlock&) = delete;
    ~NamedBlock();

    // Opens the object, or creates it when `create` is set and nobody holds
    // it. The creator's block is zero-filled, mapped and given to `init`
    // before any other process can attach. Returns 0 or an errno value:
    // ENOENT (open_existing and nobody holds it), EACCES (the file belongs to
    // another user), EINVAL (an existing object too small for `size`).
    int open(ObjectKind kind, const std::string& name, std::size_t size, bool create,
             const std::function<void(void*)>& init = {});
    // Stops holding the object. With keep_mapping the memory stays mapped for
    // good, for memory that a live thread of this process still references
    // (an owned robust mutex).
    void close(bool keep_mapping = false);

    bool valid() const { return view_ != nullptr; }
    bool created() const { return created_; }
    void* view() const { return view_; }
    std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    void* view_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
    std::string path_;
};

}  // namespace qvr::platform::posix
