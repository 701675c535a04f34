// Heap allocations of the benchmark program, counted in a replaced operator
// new: of the whole process, and of one thread by its system id (the
// back-end's threads, apart from a simulated runtime's own threads).
#pragma once

namespace qvr::bench {

long process_allocations();
// Allocations made so far by the thread with this system id
// (platform::current_thread_id(), Thread::id()); meant for differences.
long thread_allocations(int thread_id);

} // namespace qvr::bench
