// What a child looks like from outside, the same on every system.
#include "child_process.h"

#include <algorithm>
#include <chrono>

namespace qvt::testing {

// Returns finished lines without their newline. Text after the last newline is left out: "a\nb"
// gives just "a".
std::vector<std::string> ChildProcess::lines() const {
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = output_.find('\n', at)) != std::string::npos) {
        out.push_back(output_.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

bool ChildProcess::waitForLine(const std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looks before pumping, so a line already received is found even with a timeout of 0.
        auto all = lines();
        if (std::find(all.begin(), all.end(), line) != all.end()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // Waits in slices of at most 10 ms. When time is up or pump returns true, one last pump
        // and search decide the result.
        if (left <= 0 || pump(static_cast<int>(std::min<long>(left, 10)))) {
            pump();
            all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        }
    }
}

int ChildProcess::wait(int timeoutMs) {
    if (!started()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool ended = reap(false);
        // Both are needed: an ended child may have output still to be read, and a closed output
        // does not mean that it has exited.
        if (ended && closed_) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            pump();
            // At the deadline an exit is enough, even with the output still open. A child still
            // running gives -1 and is not killed here; RunProgram does that.
            if (!reap(false)) return -1;
            break;
        }
        // Until the output closes, the pipe is the clock; after that, the exit.
        const int step = static_cast<int>(std::min<long long>(left, 20));
        if (closed_)
            pauseForExit(std::min(step, 2));
        else
            pump(step);
    }
    return exitStatus();
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, int timeoutMs,
               bool withStderr) {
    ChildProcess child(argv, withStderr);
    if (!child.started()) return -1;
    int status = child.wait(timeoutMs);
    if (status < 0) child.kill();
    // Copied after a timeout too, so the caller sees what the child had printed.
    if (out) *out = child.output();
    return status;
}

}  // namespace qvt::testing
