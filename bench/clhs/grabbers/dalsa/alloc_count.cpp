/*
 * Counts heap allocations per thread by replacing the global operator new forms: each one bumps a
 * thread_local counter that thread_allocations reads, so a benchmark takes the difference of two
 * readings; every delete form frees straight with free.
 */
#include "bench/clhs/grabbers/dalsa/alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_allocations = 0;
}

namespace qvr::bench {
long thread_allocations() {
    return t_allocations;
}
} // namespace qvr::bench

void* operator new(std::size_t n) {
    ++t_allocations;
    // A zero-byte request asks malloc for 1 byte, so each new still returns a distinct non-null
    // pointer.
    if (void* p = std::malloc(n != 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// Forwards, so each array allocation counts once.
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++t_allocations;
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
