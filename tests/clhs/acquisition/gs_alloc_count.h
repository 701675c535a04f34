// Every heap allocation of the test program is counted (operator new is
// replaced in gs_alloc_count.cpp), so a test can show that a path takes none.
#pragma once

namespace qvr::test_support {

long heap_allocations();

} // namespace qvr::test_support
