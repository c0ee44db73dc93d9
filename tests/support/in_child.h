// Runs a piece of a test in a forked child, for what must happen in another
// process (another user, a call that might hang).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qvt::testing {

// The exit code of body() run in a forked child; -1 when the child did not
// end within the time (it is then killed) or died of a signal.
inline int InChild(const std::function<int()>& body, int timeoutMs = 10000) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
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

}  // namespace qvt::testing
