#include "os/os.h"
#include "platform/system.h"

namespace qvt {

int SleepMilliseconds(int32_t ms) {
    if (ms < 0) return -1;
    sys::sleepMilliseconds(static_cast<uint32_t>(ms));
    return 0;
}

uint32_t TickCount() { return sys::tickCount(); }

int32_t WallClockSeconds() { return sys::wallClockSeconds(); }

}  // namespace qvt
