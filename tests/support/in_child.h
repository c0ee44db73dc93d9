// Runs a piece of a test in a forked child, for what must happen in another
// process (another user, a call that might hang, several processes at once).
// Fork only from the test's main thread while no other thread runs (see
// ChildProcess). POSIX only: Windows has no fork.
#pragma once

#if defined(_WIN32)
#error "in_child.h forks: a test that uses it is not built on Windows"
#endif

#include <grp.h>
#include <unistd.h>

#include <functional>

#include "child_process.h"

namespace qvt::testing {

inline ChildProcess StartChild(const std::function<int()>& body) { return ChildProcess(body); }

// The child's exit code; -1 when it did not end within the time (it is then
// killed), died of a signal or never started.
inline int WaitChild(ChildProcess& child, int timeoutMs = 10000) {
    const int code = child.wait(timeoutMs);
    if (code < 0) child.kill();
    return code;
}

inline int InChild(const std::function<int()>& body, int timeoutMs = 10000) {
    ChildProcess child(body);
    return WaitChild(child, timeoutMs);
}

// In a child: drops every group and becomes the user (nobody unless told);
// false when that is refused.
inline bool BecomeUser(uid_t uid = 65534, gid_t gid = 65534) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

}  // namespace qvt::testing
