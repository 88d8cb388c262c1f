/*
 * Keeps one atomic countdown per site: arming stores a count, each pass lowers it, and the pass
 * that takes it from 1 to 0 throws, so one arming fails one pass.
 */
#include "tavelin/fault.hpp"

#ifdef TAVELIN_FAULT_INJECTION
#include <array>
#include <atomic>

#include "tavelin/internal_failure.hpp"

namespace tavelin::fault {

namespace {
std::array<std::atomic<std::uint64_t>, 3> COUNTDOWNS{};
}

void arm(Site site, std::uint64_t countdown) {
    COUNTDOWNS[static_cast<std::size_t>(site)].store(countdown);
}

void disarm() {
    for (auto& countdown : COUNTDOWNS) countdown.store(0);
}

void point(Site site) {
    auto& countdown = COUNTDOWNS[static_cast<std::size_t>(site)];
    std::uint64_t current = countdown.load();
    while (current != 0) {
        // A failed exchange reloads current, so racing threads each take a different count.
        if (countdown.compare_exchange_weak(current, current - 1)) {
            if (current == 1) throw InternalFailure("injected internal failure");
            return;
        }
    }
}

}  // namespace tavelin::fault
#endif
