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

// Counts of the solve's work, for tests and benchmarks. Bounded decisions and
// dropped lengths are not counted: a bit count of each window's masks cost
// about 50 instructions a window, and nothing read them.
struct SolveCounts {
    std::uint64_t exact = 0;     // comparisons that fell back to the literal expression
    std::uint64_t lengths = 0;   // lengths offered
};

}  // namespace tavelin
