// Heap allocations of the calling thread: operator new is replaced in
// alloc_count.cpp, so a benchmark can show that a path takes none.
#pragma once

namespace qvr::bench {

long thread_allocations();

} // namespace qvr::bench
