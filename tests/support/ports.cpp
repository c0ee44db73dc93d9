/*
 * Draws random ports until one and its partner 10000 above can both be bound for UDP. Each probe
 * closes its socket at once, so a port is free when checked, not held. After 500 misses the result
 * is 0.
 */
#include "ports.h"

#include <chrono>
#include <random>

#include "host_net.h"

namespace qvt::testing {

namespace {

bool UdpPortFree(uint16_t port) {
    HostSocket s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == kNoHostSocket) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    CloseHostSocket(s);
    return ok;
}

uint16_t Pick(int low, int high) {
    std::mt19937 rng(
        std::random_device{}() ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> dist(low, high);
    for (int tries = 0; tries < 500; ++tries) {
        int p = dist(rng);
        // 22767 gives 32767, while 61000 wraps round to 5464.
        int registry = (p + 10000) % 65536;
        if (UdpPortFree(static_cast<uint16_t>(p)) && UdpPortFree(static_cast<uint16_t>(registry)))
            return static_cast<uint16_t>(p);
    }
    return 0;
}

}  // namespace

uint16_t PickSharedPort() { return Pick(20000, 22767); }

uint16_t PickWrappingSharedPort() { return Pick(61000, 65535); }

}  // namespace qvt::testing
