// Named shared memory between the processes of one user.
//
// The first opener of a name creates the block, zero-filled, and learns that
// it did (it becomes the master of whatever the block holds); later openers
// attach to it. The block lives while any process holds it and disappears
// with the last holder: the next opener creates it afresh. A holder that dies
// without closing (crash, SIGKILL) stops holding at its death, so a block
// whose holders are all gone counts as absent.
//
// Names are plain texts (any characters). Every user has a namespace of his
// own: the objects live as files in a folder only that user can create files
// in (named_object_folder), readable and writable only by him. The same name
// therefore never joins the objects of two users, and no user can open, plant
// or squat another user's objects. Files of dead holders are tidied away when
// a process opens an object, and a process ending through exit() removes the
// files of the objects it alone still held.
//
// A child made by fork() without exec inherits the handles but does not hold
// the objects: closing an inherited handle there closes only the child's
// descriptor and mapping, and a name opened in the child is opened afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qvr::platform {

namespace posix {
class NamedBlock;
}

class SharedMemory { // movable, not copyable
public:
    SharedMemory(); // invalid
    // Opens the block `name`, or creates it when nobody holds it. An existing
    // block smaller than `size` is refused (error EINVAL). The creator's
    // `initialize` runs on the zero-filled block before any other process can
    // attach, so attachers never see it half set up.
    static SharedMemory open_or_create(const std::string& name, std::size_t size,
                                       const std::function<void(void*)>& initialize = {});
    // Opens the block only when some process holds it (else error ENOENT).
    static SharedMemory open_existing(const std::string& name, std::size_t size);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    bool valid() const;
    bool created() const; // this handle created (and zero-filled) the block
    void* data() const;   // size() bytes, read and write
    std::size_t size() const;
    int error() const { return error_; } // errno value of a failed open, else 0
    void close();

private:
    static SharedMemory open(const std::string& name, std::size_t size, bool create,
                             const std::function<void(void*)>& initialize);

    std::unique_ptr<posix::NamedBlock> block_;
    int error_ = 0;
};

// File that backs the block `name` of the current user (for diagnostics and
// tests); empty when the user has no object folder.
std::string shared_memory_path(const std::string& name);

// The folder of the current user's named objects, fixed at its first use in
// the process: "qvr" in the user's runtime directory (XDG_RUNTIME_DIR, else
// /run/user/<uid>) when that is a private folder of the user, else
// /dev/shm/qvr-<uid>, which must be a folder of the user closed to everyone
// else. Empty when none of them can be had (objects then fail with EACCES).
std::string named_object_folder();
// Creates `path` as a folder only its owner can use, or accepts an existing
// one that is such a folder (a real folder, owned by the effective user, no
// rights for group and others). 0, or an errno value (EACCES: not private).
int make_private_folder(const std::string& path);
// Removes the object files of the current user that no process holds any
// more (left by holders that were killed); returns how many.
int tidy_named_objects();

// The user whose namespace the named objects of this process live in (its effective user id).
std::uint32_t named_object_user();

// Test support: switches a process running as root to another user and group
// id for good, so tests can show that users do not share objects. False when
// not permitted.
bool become_user(std::uint32_t uid, std::uint32_t gid);

// Test support: runs `body` in a child made by fork() without exec and
// returns its exit status (the body's result), or -1 when no child could be
// made. With `through_exit` the child ends with exit() (atexit handlers and
// static destructors run, as at the end of a program), else with _exit().
int run_forked(const std::function<int()>& body, bool through_exit);

} // namespace qvr::platform
