#pragma once

#include <cstdint>

namespace tavelin {

// The production scan's test switches: each forces a path that production
// would not take on this machine, and every one must give the same rows.
// Only tests and benchmarks set them, through test_switches().
struct TestSwitches {
    // The paired forward pass in two SSE2 chains even where AVX2 is there.
    bool sse2_pair = false;
    // The run-sum rows, the bounded values and the Newton steps in SSE2 lanes.
    bool sse2_rows = false;
    // The walk for long windows (lengths in an array) at every size.
    bool general_walk = false;
    // Multiplies both error bounds; > 1 sends comparisons to the literal fallback.
    double bound_scale = 1.0;
};

// Counts of how the solve's comparisons were decided, for tests and benchmarks.
struct SolveCounts {
    std::uint64_t bounded = 0;   // decided by the bounded evaluation
    std::uint64_t exact = 0;     // fell back to the literal expression
    std::uint64_t lengths = 0;   // lengths offered
    std::uint64_t dropped = 0;   // lengths dropped before any bisection step
};

}  // namespace tavelin
