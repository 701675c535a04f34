/*
 * Wraps a named memory block from the POSIX named-object layer in a movable SharedMemory handle,
 * and forwards helpers for object paths, the object folder, private folders and cleanup to that
 * layer. open() keeps the block only when its open returns 0; otherwise the handle holds just the
 * error code, and the accessors report false, null or 0. The file also gives process helpers that
 * drop to another user and run a body in a forked child.
 */
#define QVR_PLATFORM_INTERNAL
#include "platform/shared_memory.h"

#include "platform/posix/named_object.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace qvr::platform {

SharedMemory SharedMemory::open(const std::string& name, std::size_t size, bool create,
                                const std::function<void(void*)>& initialize) {
    SharedMemory memory;
    auto block = std::make_unique<posix::NamedBlock>();
    memory.error_ = block->open(posix::ObjectKind::Memory, name, size, create, initialize);
    // On failure the new block is discarded, so valid() is false and error_ keeps the nonzero
    // code.
    if (memory.error_ == 0) {
        memory.block_ = std::move(block);
    }
    return memory;
}

SharedMemory SharedMemory::open_or_create(const std::string& name, std::size_t size,
                                          const std::function<void(void*)>& initialize) {
    return open(name, size, true, initialize);
}

SharedMemory SharedMemory::open_existing(const std::string& name, std::size_t size) {
    return open(name, size, false, {});
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : block_(std::move(other.block_)), error_(std::exchange(other.error_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        // Drops this handle's own block before taking over the other's.
        close();
        block_ = std::move(other.block_);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

SharedMemory::SharedMemory() = default;
SharedMemory::~SharedMemory() = default;

bool SharedMemory::valid() const {
    return block_ && block_->valid();
}
bool SharedMemory::created() const {
    return block_ && block_->created();
}
void* SharedMemory::data() const {
    return block_ ? block_->view() : nullptr;
}
std::size_t SharedMemory::size() const {
    return block_ ? block_->size() : 0;
}

void SharedMemory::close() {
    block_.reset();
}

std::string shared_memory_path(const std::string& name) {
    return posix::named_object_path(posix::ObjectKind::Memory, name);
}

std::string named_object_folder() {
    return posix::named_object_folder();
}

int make_private_folder(const std::string& path) {
    return posix::make_private_folder(path);
}

int tidy_named_objects() {
    return posix::tidy_named_objects();
}

std::uint32_t named_object_user() {
    return geteuid();
}

bool become_user(std::uint32_t uid, std::uint32_t gid) {
    // Order matters: groups and gid must be changed while still privileged, because once setresuid
    // gives up root the other two calls would fail.
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

int run_forked(const std::function<int()>& body, bool through_exit) {
    std::fflush(nullptr); // or the child's exit() writes the parent's pending output again
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int code = body ? body() : 0;
        if (through_exit) {
            std::exit(code);
        }
        // _exit skips atexit handlers and the stdio flush, so the child does not run the parent's
        // cleanup.
        _exit(code);
    }
    int status = 0;
    pid_t waited;
    do {
        // A signal interrupting waitpid is retried, not treated as failure.
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return -1;
    }
    // A normal exit returns its code; a child killed by signal 9 yields 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace qvr::platform
