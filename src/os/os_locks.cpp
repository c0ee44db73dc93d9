#include "os/os.h"
#include "platform/system.h"

namespace qvt {

int LockCreate(LockSlot* slot) {
    if (!slot) return -1;
    sys::Mutex* m = sys::mutexCreate();
    if (!m) return -1;
    *slot = m;
    return 0;
}

void LockEnter(LockSlot lock) { sys::mutexEnter(static_cast<sys::Mutex*>(lock)); }

void LockLeave(LockSlot lock) { sys::mutexLeave(static_cast<sys::Mutex*>(lock)); }

void LockDelete(LockSlot lock) { sys::mutexDelete(static_cast<sys::Mutex*>(lock)); }

}  // namespace qvt
