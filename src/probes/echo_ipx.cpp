// The IPX diagnostic echo: a configuration request to the diagnostic socket
// of a node; whatever that node sends back is the answer.
#include <cstddef>
#include <cstring>

#include "os/os.h"
#include "platform/errors.h"
#include "probes/echo_skeleton.h"
#include "qvt.h"

namespace qvt {

namespace {

constexpr char kRequest[2] = {0, 0};  // exclusion count 0, then one byte 0
constexpr const char kAllNetworksPrefix[] = "ffffffff.";

// The broadcast network is no device's: refused before anything is sent.
bool NamesAllNetworks(const char* address) {
    if (!address) return false;
    for (std::size_t i = 0; i + 1 < sizeof kAllNetworksPrefix; ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kAllNetworksPrefix[i]) return false;  // also stops at the end of the text
    }
    return true;
}

class DiagProbe final : public echo::Probe {
public:
    DiagProbe(const struct sockaddr* destination, uint32_t start)
        : destination_(destination), start_(start) {}
    // The node answers; its network and socket number may differ.
    bool IsAnswer(const char*, int, const struct sockaddr* source) override {
        return echo::SameIpxNode(source, destination_);
    }
    uint32_t ResponseTime(const char*, int) override { return TickCount() - start_; }

private:
    const struct sockaddr* destination_;
    uint32_t start_;
};

}  // namespace

bool echo::SameIpxNode(const struct sockaddr* source, const struct sockaddr* destination) {
    constexpr std::size_t node = offsetof(WS_sockaddr_ipx, sa_nodenum);
    return std::memcmp(reinterpret_cast<const unsigned char*>(source) + node,
                       reinterpret_cast<const unsigned char*>(destination) + node, 6) == 0;
}

}  // namespace qvt

extern "C" QVT_API int _QVT_diagping(SOCKET s, const char* address, const unsigned char* mac,
                                     int tries, uint32_t timeoutMs, uint32_t* responseMs) {
    using namespace qvt;
    if (NamesAllNetworks(address)) return errors::refuse(WSAEINVAL);
    // The row of "diag" gives the family and the port.
    struct sockaddr destination;
    if (int r = echo::FillDestination("diag", address, &destination); r != 0) return r;
    timeoutMs = echo::EffectiveTimeout(timeoutMs);
    tries = echo::EffectiveTries(tries);

    echo::Drain(s);
    DiagProbe probe(&destination, TickCount());
    return echo::RunTries(s, kRequest, static_cast<int>(sizeof kRequest), &destination, mac, tries,
                          timeoutMs, responseMs, probe);
}
