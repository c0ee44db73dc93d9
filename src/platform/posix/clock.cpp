// Sleeping, the wrapping millisecond tick and wall-clock seconds. A test clock
// installed through the seams replaces the tick and the wall clock, not sleep.
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "platform/seams_internal.h"
#include "platform/system.h"

namespace qvt::sys {

void sleepMilliseconds(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Signals of the host must not cut a pause short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t tickCount() {
    if (seams::Clock* c = seams::clock()) return c->tick();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

int32_t wallClockSeconds() {
    if (seams::Clock* c = seams::clock()) return c->wallClockSeconds();
    return static_cast<int32_t>(::time(nullptr));
}

}  // namespace qvt::sys
