#include "probes/echo_skeleton.h"

#include <cstring>

#include "os/os.h"
#include "platform/errors.h"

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

// A datagram too long for the receive was taken off the queue and dropped;
// traffic of another host must not end a ping.
bool WasTooLong(int received) { return received == -1 && QVT_getlasterror() == WSAEMSGSIZE; }

WS_timeval AsTimeval(uint32_t ms) {
    WS_timeval t;
    t.tv_sec = static_cast<int32_t>(ms / 1000);
    t.tv_usec = static_cast<int32_t>((ms % 1000) * 1000);
    return t;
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
        if (received == 0 || (received == -1 && !WasTooLong(received))) return;
    }
}

int RunTries(SOCKET s, const char* request, int length, const struct sockaddr* destination,
             const unsigned char* mac, int tries, uint32_t timeoutMs, uint32_t* responseMs,
             Probe& probe) {
    if (tries < 1) return errors::refuse(WSAEINVAL);
    WS_fd_set set;
    char buffer[kReceiveSize];
    for (int attempt = 0; attempt < tries; ++attempt) {
        // The send may rewrite its record (a device without an address is
        // reached by broadcast); every try and the source test keep the
        // destination as filled.
        struct sockaddr to;
        std::memcpy(&to, destination, sizeof to);
        if (QVT_sendto_addrORmac(s, request, length, 0, &to, kAddressSize, mac) != length) {
            (void)QVT_getlasterror();
            return -1;
        }
        const uint32_t sentAt = TickCount();
        probe.Sent(sentAt);
        // The time-out bounds the whole try: datagrams of other hosts use
        // up its time, they never start it again.
        for (uint32_t waited = 0; waited < timeoutMs; waited = TickCount() - sentAt) {
            OnlyThisSocket(s, &set);
            const WS_timeval wait = AsTimeval(timeoutMs - waited);
            const int ready = QVT_select(static_cast<int>(s + 1), &set, nullptr, nullptr, &wait);
            if (ready == -1) return -1;
            if (ready == 0) break;
            struct sockaddr source;
            std::memset(&source, 0, sizeof source);
            const int received = ReceiveOne(s, buffer, &source);
            if (WasTooLong(received)) continue;
            if (received == -1) return -1;
            if (probe.IsAnswer(buffer, received, &source)) {
                if (responseMs) *responseMs = probe.ResponseTime(buffer, received);
                return 0;
            }
        }
    }
    return errors::refuse(WSAETIMEDOUT);
}

bool SameInetPeer(const struct sockaddr* source, const struct sockaddr* destination) {
    const auto* a = reinterpret_cast<const struct sockaddr_in*>(source);
    const auto* b = reinterpret_cast<const struct sockaddr_in*>(destination);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

}  // namespace qvt::echo
