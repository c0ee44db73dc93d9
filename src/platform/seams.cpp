/*
 * Keeps each installed test double as a bare process-wide pointer that is never deleted here, so a
 * double must outlive its installation.
 */
#include <atomic>

#include "platform/seams_internal.h"

namespace qvt::seams {

namespace {
std::atomic<Clock*> g_clock{nullptr};
std::atomic<NameService*> g_names{nullptr};
std::atomic<CommandRunner*> g_runner{nullptr};
std::atomic<const SocketFaults*> g_faults{nullptr};
std::atomic<IpxNetwork*> g_ipx{nullptr};
std::atomic<uint64_t> g_failAfter{0};
}  // namespace

void setClock(Clock* c) { g_clock.store(c); }
void setNameService(NameService* s) { g_names.store(s); }
void setCommandRunner(CommandRunner* r) { g_runner.store(r); }
void setSocketFaults(const SocketFaults* f) { g_faults.store(f); }
void setIpxNetwork(IpxNetwork* n) { g_ipx.store(n); }
void failAllocationAfter(uint64_t n) { g_failAfter.store(n); }

// Acquire pairs with the setter's store: a thread that sees the pointer also sees the double fully
// built.
Clock* clock() { return g_clock.load(std::memory_order_acquire); }
NameService* nameService() { return g_names.load(std::memory_order_acquire); }
CommandRunner* commandRunner() { return g_runner.load(std::memory_order_acquire); }
const SocketFaults* socketFaults() { return g_faults.load(std::memory_order_acquire); }
IpxNetwork* ipxNetwork() { return g_ipx.load(std::memory_order_acquire); }

bool allocationShouldFail() {
    uint64_t n = g_failAfter.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so concurrent callers each take a different count. Armed with
    // 2, the first call stores 1 and returns false, the second stores 0 and returns true.
    while (n != 0) {
        // Count down to the chosen allocation; it fails, later ones succeed.
        if (g_failAfter.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    // Off, or other threads used up the count during the retries.
    return false;
}

}  // namespace qvt::seams
