// Host side of the probe engine's sockets (see probe_sockets.h) over
// Winsock: no ICMP datagram sockets and no ICMP filter here.
#include "platform/probe_sockets.h"

#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// WSARecvMsg, which alone hands over the TTL; null where the provider lacks it.
LPFN_WSARECVMSG recvMsgOf(SOCKET s) {
    static LPFN_WSARECVMSG fn = [s] {
        LPFN_WSARECVMSG found = nullptr;
        GUID id = WSAID_WSARECVMSG;
        DWORD bytes = 0;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found,
                       &bytes, nullptr, nullptr) != 0) {
            return static_cast<LPFN_WSARECVMSG>(nullptr);
        }
        return found;
    }();
    return fn;
}

// One datagram into d: its length (or -1 when cut short), source and TTL.
// 1, 0 when nothing is queued, or -1 with the code in *error.
int receiveOne(SOCKET s, ProbeDatagram& d, int* error) {
    sockaddr_in from{};
    int got = -1;
    d.ttl = -1;
    LPFN_WSARECVMSG recvMsg = recvMsgOf(s);
    if (recvMsg != nullptr) {
        WSABUF data{static_cast<ULONG>(ProbeDatagram::kSize), reinterpret_cast<char*>(d.data)};
        alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(int)) * 2];
        WSAMSG msg{};
        msg.name = reinterpret_cast<sockaddr*>(&from);
        msg.namelen = sizeof from;
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control = WSABUF{sizeof control, control};
        DWORD n = 0;
        if (recvMsg(s, &msg, &n, nullptr, nullptr) == 0) {
            got = (msg.dwFlags & MSG_TRUNC) ? -1 : static_cast<int>(n);
            for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                    int ttl = 0;
                    std::memcpy(&ttl, WSA_CMSG_DATA(c), sizeof ttl);
                    d.ttl = ttl;
                }
            }
        } else if (int code = lastWinsockError(); code != WSAEMSGSIZE) {
            if (code == WSAEWOULDBLOCK) return 0;
            *error = code;
            return -1;
        }
    } else {
        int fromLen = sizeof from;
        got = ::recvfrom(s, reinterpret_cast<char*>(d.data), ProbeDatagram::kSize, 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            int code = lastWinsockError();
            if (code == WSAEWOULDBLOCK) return 0;
            // A datagram cut short by the buffer is no datagram of ours.
            if (code != WSAEMSGSIZE) {
                *error = code;
                return -1;
            }
        }
    }
    d.length = got;
    d.source = from.sin_addr.s_addr;
    d.port = from.sin_port;
    return 1;
}

}  // namespace

int prepareProbeSocket(SOCKET s, int receiveBytes) {
    if (!ready()) return WSANOTINITIALISED;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return lastWinsockError();
    // The TTL of every datagram, where the host reports it.
    DWORD on4 = 1;
    (void)::setsockopt(s, IPPROTO_IP, IP_RECVTTL, reinterpret_cast<const char*>(&on4), sizeof on4);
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
        int r = receiveOne(s, out[n], error);
        if (r < 0) return n > 0 ? n : -1;  // the failure shows again at the next call
        if (r == 0) break;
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
