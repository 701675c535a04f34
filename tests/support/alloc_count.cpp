/*
 * Counts heap allocations by replacing the global operator new and its array and nothrow forms;
 * each call adds to a process total and to a slot claimed by the calling thread on its first
 * allocation. heap_allocations reads the total and thread_allocations sums the slots tagged with a
 * system thread id. Delete is replaced only so that freeing goes to free, matching the malloc
 * behind new, and is not counted.
 */
#include "tests/support/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/thread.h"

namespace {

// One thread's counter; thread holds its system id once claimed, or 0 in the shared overflow slot.
struct Slot {
    std::atomic<int> thread{0};
    std::atomic<long> count{0};
};

// One slot per thread that ever allocated; threads beyond the table share
// the last one (never asked for by id).
constexpr int kSlots = 1024;
// The extra slot at index kSlots is the shared overflow slot: its thread stays 0 and
// thread_allocations never reads it.
Slot g_slots[kSlots + 1];
std::atomic<int> g_used{0};
std::atomic<long> g_total{0};
thread_local Slot* t_slot = nullptr;

void count() {
    g_total.fetch_add(1, std::memory_order_relaxed);
    if (t_slot == nullptr) {
        // g_used keeps growing past kSlots, so the 1025th thread gets index 1024 and lands in the
        // overflow slot.
        const int index = g_used.fetch_add(1);
        t_slot = &g_slots[index < kSlots ? index : kSlots];
        if (index < kSlots) {
            // Tags the slot so thread_allocations can find it.
            t_slot->thread.store(qvr::platform::current_thread_id());
        }
    }
    t_slot->count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace qvr::test_support {

long heap_allocations() {
    return g_total.load();
}

long thread_allocations(int thread_id) {
    long sum = 0;
    const int used = g_used.load();
    for (int i = 0; i < used && i < kSlots; ++i) {
        // Only slots below both g_used and kSlots are scanned; an id of 0 or less matches nothing
        // and yields 0.
        if (thread_id > 0 && g_slots[i].thread.load() == thread_id) {
            sum += g_slots[i].count.load();
        }
    }
    return sum;
}

} // namespace qvr::test_support

void* operator new(std::size_t n) {
    count();
    // A zero-byte request asks malloc for one byte so that a non-null pointer comes back.
    if (void* p = std::malloc(n != 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    count();
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
// Frees count nothing; the counters only ever grow, which is why callers take differences.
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
