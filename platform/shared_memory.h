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
// own: the user id is part of the object's file name, the file is readable
// and writable only by its owner, and a file of the name owned by someone else
// is refused (error EACCES). The same name therefore never joins the objects
// of two users, and no user can open or plant another user's objects.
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

class SharedMemory {  // movable, not copyable
public:
    SharedMemory();  // invalid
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
    bool created() const;  // this handle created (and zero-filled) the block
    void* data() const;    // size() bytes, read and write
    std::size_t size() const;
    int error() const { return error_; }  // errno value of a failed open, else 0
    void close();

private:
    static SharedMemory open(const std::string& name, std::size_t size, bool create,
                             const std::function<void(void*)>& initialize);

    std::unique_ptr<posix::NamedBlock> block_;
    int error_ = 0;
};

// File that backs the block `name` of the current user (for diagnostics and tests).
std::string shared_memory_path(const std::string& name);

// The user whose namespace the named objects of this process live in (its effective user id).
std::uint32_t named_object_user();

// Test support: switches a process running as root to another user and group
// id for good, so tests can show that users do not share objects. False when
// not permitted.
bool become_user(std::uint32_t uid, std::uint32_t gid);

}  // namespace qvr::platform
