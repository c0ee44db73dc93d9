// Threads over the runtime's thread start and locks over critical sections
// (re-entrant for the holding thread). Handles and locks come from the
// library's allocator so that tests can walk the "memory exhausted" paths.
#include <process.h>
#include <windows.h>

#include <new>

#include "platform/alloc.h"
#include "platform/seams_internal.h"
#include "platform/system.h"

namespace qvt::sys {

struct Thread {
    HANDLE handle;
    ThreadRoutine routine;
    void* arg;
    uint32_t result;
};

struct Lock {
    CRITICAL_SECTION section;
};

namespace {
unsigned __stdcall Trampoline(void* p) {
    auto* t = static_cast<Thread*>(p);
    t->result = t->routine(t->arg);
    return 0;
}
}  // namespace

Thread* threadStart(ThreadRoutine routine, void* arg) {
    if (!routine) return nullptr;
    const seams::SocketFaults* faults = seams::socketFaults();
    if (faults && faults->refuseThreadStart) return nullptr;
    auto* t = static_cast<Thread*>(memAlloc(sizeof(Thread)));
    if (!t) return nullptr;
    new (t) Thread{};
    t->routine = routine;
    t->arg = arg;
    // The runtime's start, so that the routine may use the runtime freely.
    const uintptr_t h = _beginthreadex(nullptr, 0, Trampoline, t, 0, nullptr);
    if (h == 0) {
        t->~Thread();
        memFree(t);
        return nullptr;
    }
    t->handle = reinterpret_cast<HANDLE>(h);
    return t;
}

int threadJoin(Thread* thread, uint32_t* exitCode) {
    if (!thread) return -1;
    if (WaitForSingleObject(thread->handle, INFINITE) != WAIT_OBJECT_0) return -1;
    if (exitCode) *exitCode = thread->result;
    CloseHandle(thread->handle);
    thread->~Thread();
    memFree(thread);
    return 0;
}

Lock* lockCreate() {
    auto* m = static_cast<Lock*>(memAlloc(sizeof(Lock)));
    if (!m) return nullptr;
    new (m) Lock{};
    InitializeCriticalSection(&m->section);
    return m;
}

void lockEnter(Lock* m) {
    if (m) EnterCriticalSection(&m->section);
}

void lockLeave(Lock* m) {
    if (m) LeaveCriticalSection(&m->section);
}

void lockDelete(Lock* m) {
    if (!m) return;
    DeleteCriticalSection(&m->section);
    m->~Lock();
    memFree(m);
}

}  // namespace qvt::sys
