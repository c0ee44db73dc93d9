#include "probes/echo_skeleton.h"

#include <cstring>

namespace qvt::echo {

namespace {

void OnlyThisSocket(SOCKET s, WS_fd_set* set) {
    QVT_FD_ZERO(set);
    QVT_FD_SET(s, set);
}

int ReceiveOne(SOCKET s, char* buffer, struct sockaddr* source) {
    int sourceLength = kAddressSize;
    return QVT_recvfrom(s, buffer, kReceiveSize, 0, source, &sourceLength);
}

}  // namespace

int FillDestination(const char* method, const char* address, struct sockaddr* destination) {
    int32_t family = 0, type = 0, protocol = 0, port = 0;
    if (int r = QVT_GetSocketInfoByMethod(method, 0, &family, &type, &protocol, &port); r != 0)
        return r;
    return QVT_FillAddr(address, family, port, destination);
}

void Drain(SOCKET s) {
    WS_fd_set set;
    const WS_timeval now = {0, 0};
    char buffer[kReceiveSize];
    for (;;) {
        OnlyThisSocket(s, &set);
        const int ready = QVT_select(static_cast<int>(s + 1), &set, nullptr, nullptr, &now);
        if (ready == 0 || ready == -1) return;
        struct sockaddr source;
        const int received = ReceiveOne(s, buffer, &source);
        if (received == 0 || received == -1) return;
    }
}

int RunTries(SOCKET s, const char* request, int length, const struct sockaddr* destination,
             const unsigned char* mac, int tries, uint32_t timeoutMs, uint32_t* responseMs,
             Probe& probe) {
    WS_timeval wait;
    wait.tv_sec = static_cast<int32_t>(timeoutMs / 1000);
    wait.tv_usec = static_cast<int32_t>((timeoutMs % 1000) * 1000);
    if (tries < 1) return -1;

    WS_fd_set set;
    char buffer[kReceiveSize];
    for (int attempt = 0; attempt < tries; ++attempt) {
        OnlyThisSocket(s, &set);
        // The send may rewrite its record (a device without an address is
        // reached by broadcast); every try and the source test keep the
        // destination as filled.
        struct sockaddr to;
        std::memcpy(&to, destination, sizeof to);
        if (QVT_sendto_addrORmac(s, request, length, 0, &to, kAddressSize, mac) != length) {
            (void)QVT_getlasterror();
            return -1;
        }
        probe.Sent();
        for (;;) {
            const int ready = QVT_select(static_cast<int>(s + 1), &set, nullptr, nullptr, &wait);
            if (ready == -1) return -1;
            if (ready == 0) break;
            struct sockaddr source;
            std::memset(&source, 0, sizeof source);
            const int received = ReceiveOne(s, buffer, &source);
            if (received == 0 || received == -1) return -1;
            if (probe.IsAnswer(buffer, received, &source)) {
                if (responseMs) *responseMs = probe.ResponseTime(buffer, received);
                return 0;
            }
            OnlyThisSocket(s, &set);
        }
    }
    return -1;
}

bool SameInetPeer(const struct sockaddr* source, const struct sockaddr* destination) {
    const auto* a = reinterpret_cast<const struct sockaddr_in*>(source);
    const auto* b = reinterpret_cast<const struct sockaddr_in*>(destination);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

}  // namespace qvt::echo
