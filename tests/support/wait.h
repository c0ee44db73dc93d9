// Waiting for a condition instead of sleeping a fixed time before a check.
#pragma once

#include <chrono>
#include <thread>

namespace qvt::testing {

// Polls `condition` every stepMs until it holds or timeoutMs has passed;
// returns whether it held (tried once more at the deadline).
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = 5000, int stepMs = 2) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

}  // namespace qvt::testing
