/*
 * Replaces the global operator new so that each allocation adds one to an atomic counter, in both
 * its throwing and nothrow forms; the array forms forward to the single ones, so they count once
 * too. heap_allocations reads the total, and a test compares it before and after a path; the
 * delete forms only free.
 */
#include "tests/clhs/acquisition/gs_alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
}

namespace qvr::test_support {
long heap_allocations() {
    return g_allocations.load();
}
} // namespace qvr::test_support

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, so a zero-size request takes one byte, and a null result then
    // means real exhaustion, which is thrown as bad_alloc.
    if (void* p = std::malloc(n != 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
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
