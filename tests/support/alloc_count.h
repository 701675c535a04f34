// Heap allocations of a test or benchmark program, counted in a replaced
// operator new (alloc_count.cpp, compiled into the program that wants it):
// of the whole process, and of one thread by its system id, so a test can
// show that a path takes none and a benchmark can leave out the threads of a
// simulated runtime.
#pragma once

namespace qvr::test_support {

// Allocations of every thread of the process so far; meant for differences.
long heap_allocations();
// Allocations made so far by the thread with this system id
// (platform::current_thread_id(), Thread::id()); meant for differences.
long thread_allocations(int thread_id);

} // namespace qvr::test_support
