// Sleeping, the wrapping millisecond tick and wall-clock seconds. A test clock
// installed through the seams replaces the tick and the wall clock, not sleep.
#include <windows.h>

#include <ctime>

#include "platform/seams_internal.h"
#include "platform/system.h"

namespace qvt::sys {

void sleepMilliseconds(uint32_t ms) {
    // Sleep(0) gives the rest of the time slice away, as a yield does.
    if (ms == 0) {
        Sleep(0);
        return;
    }
    // Sleep's timer and the tick count differ in granularity, so a pause may
    // end a little before the tick has moved on by ms; the library measures
    // its waits in ticks, so the pause lasts until the tick says so. The
    // host's own tick: a test clock may stand still.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG done = GetTickCount64() - start;
        if (done >= ms) return;
        Sleep(static_cast<DWORD>(ms - done));
    }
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
