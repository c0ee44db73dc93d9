// Host side of the probe engine's sockets (see probe_sockets.h) over
// Winsock: no ICMP datagram sockets and no ICMP filter here.
#include "platform/probe_sockets.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

int prepareProbeSocket(SOCKET s, int receiveBytes) {
    if (!ready()) return WSANOTINITIALISED;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return lastWinsockError();
    if (receiveBytes > 0) {
        // The host's cap where it has one.
        (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBytes),
                           sizeof receiveBytes);
    }
    return 0;
}

bool isIcmpDatagramSocket(SOCKET s) {
    (void)s;
    return false;
}

int receiveProbes(SOCKET s, ProbeDatagram* out, int max, int* error) {
    int n = 0;
    while (n < max) {
        ProbeDatagram& d = out[n];
        sockaddr_in from{};
        int fromLen = sizeof from;
        int got = ::recvfrom(s, reinterpret_cast<char*>(d.data), ProbeDatagram::kSize, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            int code = lastWinsockError();
            if (code == WSAEWOULDBLOCK) break;
            // A datagram cut short by the buffer is no datagram of ours.
            if (code != WSAEMSGSIZE) {
                if (n > 0) break;
                *error = code;
                return -1;
            }
            got = -1;
        }
        d.length = got;
        d.source = fromLen >= static_cast<int>(sizeof from) ? from.sin_addr.s_addr : 0;
        d.port = fromLen >= static_cast<int>(sizeof from) ? from.sin_port : 0;
        d.ttl = -1;
        ++n;
    }
    return n;
}

int waitProbeSockets(const SOCKET* sockets, int n, int64_t timeoutUs) {
    constexpr int kMax = 4;
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < n && i < kMax; ++i) {
        if (sockets[i] != INVALID_SOCKET) FD_SET(sockets[i], &readable);
    }
    if (timeoutUs < 0) timeoutUs = 0;
    if (readable.fd_count == 0) {
        sleepProbeMicros(timeoutUs);
        return 0;
    }
    timeval wait{static_cast<long>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000)};
    int r = ::select(0, &readable, nullptr, nullptr, &wait);
    if (r < 0) {
        storeError(lastWinsockError());
        return -1;
    }
    int mask = 0;
    for (int i = 0; i < n && i < kMax; ++i) {
        if (sockets[i] != INVALID_SOCKET && FD_ISSET(sockets[i], &readable)) mask |= 1 << i;
    }
    return mask;
}

void sleepProbeMicros(int64_t us) {
    if (us <= 0) return;
    ::Sleep(static_cast<DWORD>((us + 999) / 1000));
}

uint64_t monotonicMicros() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

}  // namespace qvt::ws
