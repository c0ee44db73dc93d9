// Threads and locks over pthreads. Handles and locks come from the library's
// allocator so that tests can walk the "memory exhausted" paths.
#include <pthread.h>

#include <new>

#include "platform/alloc.h"
#include "platform/seams_internal.h"
#include "platform/system.h"

namespace qvt::sys {

// Allocated by threadStart and freed by a successful threadJoin. The new thread writes result,
// which is read only after the join.
struct Thread {
    pthread_t id;
    ThreadRoutine routine;
    void* arg;
    uint32_t result;
};

struct Lock {
    pthread_mutex_t m;
};

namespace {
void* Trampoline(void* p) {
    auto* t = static_cast<Thread*>(p);
    t->result = t->routine(t->arg);
    return nullptr;
}
}  // namespace

Thread* threadStart(ThreadRoutine routine, void* arg) {
    if (!routine) return nullptr;
    const seams::SocketFaults* faults = seams::socketFaults();
    if (faults && faults->refuseThreadStart) return nullptr;
    auto* t = static_cast<Thread*>(memAlloc(sizeof(Thread)));
    if (!t) return nullptr;
    new (t) Thread{};
    // Both fields must be set before pthread_create, since the new thread may run Trampoline
    // before that call returns.
    t->routine = routine;
    t->arg = arg;
    if (pthread_create(&t->id, nullptr, Trampoline, t) != 0) {
        t->~Thread();
        memFree(t);
        return nullptr;
    }
    return t;
}

// A successful join frees the handle, so it must not be used or joined again. On -1 the handle is
// not freed and *exitCode is unchanged.
int threadJoin(Thread* thread, uint32_t* exitCode) {
    if (!thread) return -1;
    if (pthread_join(thread->id, nullptr) != 0) return -1;
    if (exitCode) *exitCode = thread->result;
    thread->~Thread();
    memFree(thread);
    return 0;
}

Lock* lockCreate() {
    auto* m = static_cast<Lock*>(memAlloc(sizeof(Lock)));
    if (!m) return nullptr;
    new (m) Lock{};
    // Re-entrant for the holding thread, as the platform's critical sections.
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&m->m, &attr) == 0;
        // The attributes are needed only while the mutex is initialised; destroying them does not
        // affect it.
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        m->~Lock();
        memFree(m);
        return nullptr;
    }
    return m;
}

// A null lock is ignored here and in lockLeave. A thread that enters twice must leave twice before
// another can get in.
void lockEnter(Lock* m) {
    if (m) pthread_mutex_lock(&m->m);
}

void lockLeave(Lock* m) {
    if (m) pthread_mutex_unlock(&m->m);
}

// No thread may hold the lock or still use it, as its memory is released here.
void lockDelete(Lock* m) {
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    m->~Lock();
    memFree(m);
}

}  // namespace qvt::sys
