#include "os/os.h"
#include "platform/system.h"

namespace qvt {

int LockCreate(LockSlot* slot) {
    if (!slot) return -1;
    sys::Lock* m = sys::lockCreate();
    if (!m) return -1;
    *slot = m;
    return 0;
}

void LockEnter(LockSlot lock) { sys::lockEnter(static_cast<sys::Lock*>(lock)); }

void LockLeave(LockSlot lock) { sys::lockLeave(static_cast<sys::Lock*>(lock)); }

void LockDelete(LockSlot lock) { sys::lockDelete(static_cast<sys::Lock*>(lock)); }

}  // namespace qvt
