// Choosing the kernel version: the processor is asked once which instruction
// sets it runs (the compiler's runtime checks both the processor and that the
// operating system saves the wide registers).
#include "clhs/acquisition/line_kernels.h"

#include <initializer_list>

namespace qvr::clhs {

namespace {

bool cpu_runs(Isa isa) {
#if defined(QVR_COPY_X86)
    __builtin_cpu_init();
    switch (isa) {
    case Isa::reference:
    case Isa::sse2:
        return true;
    case Isa::avx2:
        return __builtin_cpu_supports("avx2");
    case Isa::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }
    return false;
#else
    return isa == Isa::reference;
#endif
}

const LineKernels& choose_best() {
    for (const Isa isa : {Isa::avx512, Isa::avx2, Isa::sse2}) {
        if (const LineKernels* k = line_kernels(isa)) {
            return *k;
        }
    }
    return kernels::reference;
}

} // namespace

const LineKernels* line_kernels(Isa isa) {
    if (!cpu_runs(isa)) {
        return nullptr;
    }
    switch (isa) {
    case Isa::reference:
        return &kernels::reference;
#if defined(QVR_COPY_X86)
    case Isa::sse2:
        return &kernels::sse2;
    case Isa::avx2:
        return &kernels::avx2;
    case Isa::avx512:
        return &kernels::avx512;
#else
    default:
        break;
#endif
    }
    return nullptr;
}

const LineKernels& best_line_kernels() {
    static const LineKernels& best = choose_best();
    return best;
}

} // namespace qvr::clhs
