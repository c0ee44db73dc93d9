// Runs a piece of a test in a forked child, for what must happen in another
// process (another user, a call that might hang, several processes at once).
// Fork only from the test's main thread while no other thread runs: a child
// of a process with other threads may inherit a lock that nobody releases.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qvt::testing {

// Forks a child that runs body() and exits with its result; -1 when the fork
// failed.
inline pid_t StartChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// The child's exit code; -1 when it did not end within the time (it is then
// killed) or died of a signal.
inline int WaitChild(pid_t pid, int timeoutMs = 10000) {
    if (pid < 0) return -1;
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

inline int InChild(const std::function<int()>& body, int timeoutMs = 10000) {
    return WaitChild(StartChild(body), timeoutMs);
}

}  // namespace qvt::testing
