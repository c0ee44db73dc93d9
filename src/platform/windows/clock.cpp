// Sleeping, the wrapping millisecond tick and wall-clock seconds. A test clock
// installed through the seams replaces the tick and the wall clock, not sleep.
#include <windows.h>

#include <ctime>

#include "platform/seams_internal.h"
#include "platform/system.h"

namespace qvt::sys {

void sleepMilliseconds(uint32_t ms) {
    // Sleep(0) gives the rest of the time slice away, as a yield does.
    Sleep(static_cast<DWORD>(ms));
}

uint32_t tickCount() {
    if (seams::Clock* c = seams::clock()) return c->tick();
    return static_cast<uint32_t>(GetTickCount64());
}

int32_t wallClockSeconds() {
    if (seams::Clock* c = seams::clock()) return c->wallClockSeconds();
    return static_cast<int32_t>(std::time(nullptr));
}

}  // namespace qvt::sys
