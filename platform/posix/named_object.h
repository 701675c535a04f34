// Internal to the POSIX platform layer: the store behind every named kernel
// object (shared memory blocks, named mutexes, named events).
//
// A named object is a file in the user's object folder (named_object_folder):
// a folder only that user can create files in, so no other user can plant or
// squat an object name. Files are created with mode 0600, and a file that is
// not a private regular file of ours is refused all the same. Two one-byte OFD
// record locks on the file carry its life:
//   - the holder byte: every holder keeps a read lock on it for as long as it
//     holds the object. The kernel drops the lock when the holder closes or
//     dies (also by SIGKILL), so "nobody holds it" is exactly "a write lock on
//     the holder byte can be had".
//   - the gate byte: openers and the closers take a write lock on it, which
//     makes "is anyone holding it? then attach, else (re)create" one step.
// A block without holders counts as absent: the next opener creates it afresh
// (zero-filled), and the last holder that closes cleanly removes the file.
// Files that dead holders left behind are tidied away when a process opens an
// object, and a process that ends through exit() removes the files of the
// objects it alone still holds.
//
// The locks belong to the open file description, which a fork() shares with
// the child. Only the process that opened an object therefore acts as its
// holder; in a forked child closing an inherited object only closes the
// descriptor and the mapping.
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

// The folder that holds the current user's named objects, created when
// missing; empty (with *error set) when no private folder can be had.
std::string named_object_folder(int* error = nullptr);
// Creates `path` as a private folder, or accepts an existing one: a real
// folder (not a link), owned by the effective user, without any access for
// group and others. 0, or an errno value (EACCES when it is not private).
int make_private_folder(const std::string& path);
// File of the named object `name` of this kind for the current user; empty
// when there is no object folder.
std::string named_object_path(ObjectKind kind, const std::string& name);
// Removes the files in the object folder that no process holds any more.
// Returns the number removed.
int tidy_named_objects();

class NamedBlock { // movable, not copyable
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
    // another user, or there is no private object folder), EINVAL (an
    // existing object too small for `size`).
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
    // True in the process that opened it; false in a child forked since.
    bool opened_here() const;

private:
    int fd_ = -1;
    void* view_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
    int opener_ = 0; // process id of the opener
    std::string path_;
};

} // namespace qvr::platform::posix
