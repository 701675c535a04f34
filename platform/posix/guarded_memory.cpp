// Guarded memory on POSIX: an anonymous mapping whose first and last pages
// are made inaccessible.
#include "platform/guarded_memory.h"

#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace qvr::platform {

GuardedMemory::GuardedMemory(std::size_t size, Flush flush) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Size rounds up to whole pages: with 4096-byte pages, 5000 gives a body of 8192 and a mapping
    // of 16384, whose first and last pages stay PROT_NONE.
    const std::size_t body = (size + page - 1) / page * page;
    mapped_ = body + 2 * page;
    mapping_ = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        std::perror("GuardedMemory: mmap");
        std::abort();
    }
    auto* base = static_cast<std::uint8_t*>(mapping_);
    if (body != 0 && mprotect(base + page, body, PROT_READ | PROT_WRITE) != 0) {
        std::perror("GuardedMemory: mprotect");
        std::abort();
    }
    // Flush::end places the last byte against the trailing guard page: with the numbers above,
    // data starts 4096 + 3192 bytes into the mapping.
    data_ = flush == Flush::end ? base + page + (body - size) : base + page;
}

GuardedMemory::~GuardedMemory() {
    munmap(mapping_, mapped_);
}

} // namespace qvr::platform
