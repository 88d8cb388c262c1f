#pragma once

#include <cstdint>

// Fault injection for test builds: a switch that makes a chosen call fail
// with an internal failure. Without TAVELIN_FAULT_INJECTION every point
// compiles to nothing, so the shipped module has no switch at all.
namespace tavelin::fault {

enum class Site : std::uint8_t { Scan, Dealloc, Repr };

#ifdef TAVELIN_FAULT_INJECTION
// The `countdown`-th pass through `site` from now on (1 = the next) throws.
void arm(Site site, std::uint64_t countdown);
void disarm();
void point(Site site);
#else
inline void point(Site) {}
#endif

}  // namespace tavelin::fault
