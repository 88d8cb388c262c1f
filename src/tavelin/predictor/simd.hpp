#pragma once

#include <cstddef>

namespace tavelin {

// Generic vectors of the production kernels. Every lane rounds exactly as
// the scalar expression it stands for. A kernel is written once over these
// types and compiled per instruction set.
using F32x4 [[gnu::vector_size(4 * sizeof(float))]] = float;
using F32x8 [[gnu::vector_size(8 * sizeof(float))]] = float;
using F64x2 [[gnu::vector_size(2 * sizeof(double))]] = double;
using F64x4 [[gnu::vector_size(4 * sizeof(double))]] = double;
using F64x8 [[gnu::vector_size(8 * sizeof(double))]] = double;
using I32x4 [[gnu::vector_size(4 * sizeof(int))]] = int;

inline F64x2 broadcast2(double v) { return F64x2{v, v}; }

// The instruction sets the kernels are compiled for: SSE2 is the x86-64
// baseline, AVX2 doubles the lanes where the processor has it.
enum class Isa : bool { Sse2, Avx2 };

// The choice for this process, made once.
inline Isa machine_isa() {
    static const Isa chosen = __builtin_cpu_supports("avx2") ? Isa::Avx2 : Isa::Sse2;
    return chosen;
}

// The choice for a kernel that a test may hold to SSE2.
inline Isa kernel_isa(bool sse2_only) { return sse2_only ? Isa::Sse2 : machine_isa(); }

}  // namespace tavelin
