#include "os/os.h"
#include "platform/system.h"

namespace qvt {

int ThreadStart(ThreadHandle* handle, ThreadRoutineFn routine, void* arg) {
    // Without a slot nobody could ever join the thread: do not start it.
    if (!handle) return -1;
    sys::Thread* t = sys::threadStart(routine, arg);
    *handle = t;
    return t ? 0 : -1;
}

// Joining waits for the routine's end, so unlike a polled exit code an exit
// code of 259 is kept as it is.
int ThreadJoin(uint32_t* exitCode, ThreadHandle handle) {
    if (!handle) return -1;
    uint32_t code = 0;
    if (sys::threadJoin(static_cast<sys::Thread*>(handle), &code) != 0) return -1;
    if (exitCode) *exitCode = code;
    return 0;
}

}  // namespace qvt
