// OS services: the library's thin layer over the platform (sleeping, ticks,
// threads, locks, bounded texts, running a command line, shared-mode file
// open with retries, and the release of the profile store at clean-up).
// Nothing here is exported; every room may use it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace qvt {

// A lock slot holds a pointer to a heap lock, 0 when none exists.
using LockSlot = void*;
// A thread handle: null when none.
using ThreadHandle = void*;
using ThreadRoutineFn = uint32_t (*)(void* arg);

int SleepMilliseconds(int32_t ms);  // -1 for a negative duration
uint32_t TickCount();               // wrapping milliseconds
int32_t WallClockSeconds();         // the runtime's time()

int ThreadStart(ThreadHandle* handle, ThreadRoutineFn routine, void* arg);
int ThreadJoin(uint32_t* exitCode, ThreadHandle handle);

int LockCreate(LockSlot* slot);  // -1 when memory is exhausted, slot untouched
void LockEnter(LockSlot lock);
void LockLeave(LockSlot lock);
void LockDelete(LockSlot lock);  // does not clear the caller's slot

char* BoundedCopy(char* dst, const char* src, std::size_t size);
void BoundedConcat(char* dst, const char* src, std::size_t size);
int BoundedFormat(char* dst, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int BoundedFormatV(char* dst, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

int RunCommand(const char* commandLine);  // 0 ran to its end, -1 failure

// shareMode: one of the platform's sys::kShareDeny... modes.
std::FILE* OpenFileRetrying(const char* path, const char* mode, int shareMode, uint32_t budgetMs);

void ProfileStoreRelease();

}  // namespace qvt
