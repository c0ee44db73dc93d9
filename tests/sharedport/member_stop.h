// How a test asks a helper program to leave as an unbind would: SIGTERM on
// POSIX; on Windows, where a signal ends a process outright, an event named
// from the program's process id, made before the program says "ready".
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <string>
#else
#include <signal.h>
#include <sys/types.h>

#include <cstring>
#endif

namespace sptest {

#if defined(_WIN32)
inline std::wstring StopEventName(unsigned long pid) {
    return L"Local\\qvt-test-stop-" + std::to_wstring(pid);
}

// In the program: made once, asked in its loop.
class StopRequest {
public:
    StopRequest()
        : event_(::CreateEventW(nullptr, TRUE, FALSE,
                                StopEventName(::GetCurrentProcessId()).c_str())) {}
    ~StopRequest() {
        if (event_) ::CloseHandle(event_);
    }
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;
    bool requested() const { return event_ && ::WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

private:
    HANDLE event_;
};

// In the test.
inline bool AskToStop(long pid) {
    HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE,
                            StopEventName(static_cast<unsigned long>(pid)).c_str());
    if (!e) return false;
    const bool set = ::SetEvent(e) != 0;
    ::CloseHandle(e);
    return set;
}
#else
inline volatile sig_atomic_t g_stopRequested = 0;

class StopRequest {
public:
    StopRequest() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) { g_stopRequested = 1; };  // no SA_RESTART: a wait returns early
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    bool requested() const { return g_stopRequested != 0; }
};

inline bool AskToStop(pid_t pid) { return ::kill(pid, SIGTERM) == 0; }
#endif

}  // namespace sptest
