// Fan-out for the shared port: the host has no batched datagram calls, so
// each copy is one sendto and a burst is read one recvfrom at a time. A
// refused copy (ICMP port unreachable) comes back as WSAECONNRESET on a
// later receive of the sending socket, naming the refused destination as
// its source; a host that reports none (wine does not) leaves departures to
// the links and the owner's sweep.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
// clang-format on

#include <cstring>

#include "platform/local_peer.h"

namespace qvt::localpeer {

namespace {

constexpr int kBatch = 64;

#ifdef SIO_UDP_CONNRESET
constexpr DWORD kUdpConnReset = SIO_UDP_CONNRESET;
#else
constexpr DWORD kUdpConnReset = IOC_IN | IOC_VENDOR | 12;  // not in every SDK
#endif

}  // namespace

int enableRefusals(SOCKET s) {
    BOOL on = TRUE;
    DWORD got = 0;
    return ::WSAIoctl(s, kUdpConnReset, &on, sizeof on, nullptr, 0, &got, nullptr, nullptr) == 0
               ? 0
               : -1;
}

int sendToEach(SOCKET s, const char* const* bufs, const int* lens, int n, const sockaddr_in* to,
               int count) {
    int sent = 0;
    for (int m = 0; m < count; ++m) {
        for (int i = 0; i < n; ++i) {
            const int r =
                ::sendto(s, bufs[i], lens[i], 0, reinterpret_cast<const sockaddr*>(&to[m]),
                         static_cast<int>(sizeof to[m]));
            // A refusal pending from an earlier send is no failure of this one.
            if (r == lens[i] ||
                (r == SOCKET_ERROR && ::WSAGetLastError() == WSAECONNRESET &&
                 ::sendto(s, bufs[i], lens[i], 0, reinterpret_cast<const sockaddr*>(&to[m]),
                          static_cast<int>(sizeof to[m])) == lens[i]))
                ++sent;
        }
    }
    return sent;
}

int takeRefusal(SOCKET s, sockaddr_in* to) {
    // Nothing but refusals is expected on the fan-out socket: anything else
    // that arrives there is read and dropped.
    for (int i = 0; i < kBatch; ++i) {
        char data[64];
        sockaddr_in from{};
        int fromLen = sizeof from;
        const int r =
            ::recvfrom(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (r != SOCKET_ERROR) continue;
        const int err = ::WSAGetLastError();
        if (err == WSAECONNRESET && from.sin_family == AF_INET && from.sin_port != 0) {
            *to = from;
            return 1;
        }
        if (err != WSAECONNRESET && err != WSAEMSGSIZE) return 0;
    }
    return 0;
}

int recvMany(SOCKET s, char* const* bufs, int size, int* lens, sockaddr_in* from, int count) {
    if (count > kBatch) count = kBatch;
    int n = 0;
    for (int tries = 0; n < count && tries < 2 * kBatch; ++tries) {
        int fromLen = static_cast<int>(sizeof from[n]);
        std::memset(&from[n], 0, sizeof from[n]);
        const int r =
            ::recvfrom(s, bufs[n], size, 0, reinterpret_cast<sockaddr*>(&from[n]), &fromLen);
        if (r >= 0) {
            lens[n++] = r;
            continue;
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEMSGSIZE) {
            lens[n++] = -1;  // too long: dropped, as the caller expects
            continue;
        }
        // A refusal of one of our own sends, reported here: not a datagram.
        if (err == WSAECONNRESET) continue;
        break;
    }
    return n;
}

}  // namespace qvt::localpeer
