#define QVR_PLATFORM_INTERNAL
#include "platform/shared_memory.h"

#include "platform/posix/named_object.h"

#include <grp.h>
#include <unistd.h>
#include <utility>

namespace qvr::platform {

SharedMemory SharedMemory::open(const std::string& name, std::size_t size, bool create,
                                const std::function<void(void*)>& initialize) {
    SharedMemory memory;
    auto block = std::make_unique<posix::NamedBlock>();
    memory.error_ = block->open(posix::ObjectKind::Memory, name, size, create, initialize);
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
        close();
        block_ = std::move(other.block_);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

SharedMemory::SharedMemory() = default;
SharedMemory::~SharedMemory() = default;

bool SharedMemory::valid() const { return block_ && block_->valid(); }
bool SharedMemory::created() const { return block_ && block_->created(); }
void* SharedMemory::data() const { return block_ ? block_->view() : nullptr; }
std::size_t SharedMemory::size() const { return block_ ? block_->size() : 0; }

void SharedMemory::close() { block_.reset(); }

std::string shared_memory_path(const std::string& name) {
    return posix::named_object_path(posix::ObjectKind::Memory, name);
}

std::uint32_t named_object_user() { return geteuid(); }

bool become_user(std::uint32_t uid, std::uint32_t gid) {
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

}  // namespace qvr::platform
