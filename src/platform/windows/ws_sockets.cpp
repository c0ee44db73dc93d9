// Socket life and transfers over Winsock. Values pass through as they are;
// what a caller hands in is checked first, in the order the other backend
// checks it, so that a bad argument gives the same code on both and never
// reaches Winsock (which may not survive a null record).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

SOCKET refuseSocket(int code) {
    storeError(code);
    return INVALID_SOCKET;
}

// A transfer's buffer and flags: 0, or the fault they show.
int transferFault(const char* buf, int len, int flags) {
    constexpr int kKnownFlags = WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_DONTROUTE | WS_MSG_WAITALL;
    if (len < 0 || (buf == nullptr && len > 0)) return WSAEFAULT;
    if ((flags & ~kKnownFlags) != 0) return WSAEOPNOTSUPP;
    return 0;
}

// The opening of a transfer: a socket, a buffer that holds len bytes, flags
// Winsock knows. A send names a bad buffer before a socket it cannot find, a
// receive the other way round. On false the error is set.
bool openTransfer(SOCKET s, const char* buf, int len, int flags, bool sending, Sock* sock) {
    if (sending) {
        if (!ready()) return false;
        int code = impossibleHandle(s) ? WSAENOTSOCK : transferFault(buf, len, flags);
        if (code != 0) {
            storeError(code);
            return false;
        }
        return openSocket(s, sock);
    }
    if (!openSocket(s, sock)) return false;
    int code = transferFault(buf, len, flags);
    if (code != 0) storeError(code);
    return code == 0;
}

// A failed blocking call: WSAEINTR when closesocket ended it.
int failWaited(const Waiting& waiting) {
    return waiting.closedMeanwhile() ? fail(WSAEINTR) : failLast();
}

// A failed receive. A datagram socket hears of a port-unreachable as a
// reset, as Winsock reports it (some hosts say "refused"); a stream that was
// reset stays so.
int failReceive(const Sock& sock, const Waiting& waiting) {
    if (waiting.closedMeanwhile()) return fail(WSAEINTR);
    int code = lastWinsockError();
    if (isStream(sock.f)) {
        if (code == WSAECONNRESET) addFacts(sock, kReset);
        return fail(code);
    }
    return fail(code == WSAECONNREFUSED ? WSAECONNRESET : code);
}

// The end of a stream that is a reset in truth: some hosts report a reset
// connection's receive as its end. A send of no bytes tells them apart (it
// goes nowhere); paid once, when a stream ends.
bool resetBehindEnd(const Sock& sock) {
    if (::send(sock.s, "", 0, 0) == 0 || ::WSAGetLastError() != WSAECONNRESET) return false;
    addFacts(sock, kReset);
    return true;
}


// MSG_WAITALL on a stream: until len bytes, the end, or a failure.
int receiveAll(SOCKET s, char* buf, int len, int flags, const Waiting& waiting) {
    int got = 0;
    while (got < len) {
        int n = ::recv(s, buf + got, len - got, flags);
        if (n < 0) return got > 0 && !waiting.closedMeanwhile() ? got : failWaited(waiting);
        if (n == 0) break;
        got += n;
    }
    return got;
}

int receive(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    Sock sock;
    if (!openTransfer(s, buf, len, flags, false, &sock)) return SOCKET_ERROR;
    // A connected stream names no source: its record is left alone.
    if (isStream(sock.f)) from = nullptr;
    if (from != nullptr && (fromlen == nullptr || *fromlen < addrSize(sock.f))) {
        return fail(WSAEFAULT);
    }
    if (isStream(sock.f)) {
        if (currentFacts(sock) & kReset) return fail(WSAECONNRESET);
    } else if (refusedByPeer(sock)) {
        dropFacts(sock, kRefused);  // reported once, as Winsock does
        return fail(WSAECONNRESET);
    }
    Waiting waiting(sock);
    if (isStream(sock.f) && (flags & WS_MSG_WAITALL) && !(flags & WS_MSG_PEEK)) {
        int n = receiveAll(s, buf, len, flags, waiting);
        if (n == 0 && len > 0) {
            if (waiting.closedMeanwhile()) return fail(WSAEINTR);
            if (resetBehindEnd(sock)) return fail(WSAECONNRESET);
        }
        return n;
    }
    if (!(sock.f & kIpx) || from == nullptr) {
        int n = from == nullptr ? ::recv(s, buf, len, flags)
                                : ::recvfrom(s, buf, len, flags, from, fromlen);
        if (n < 0) return failReceive(sock, waiting);
        if (n == 0 && len > 0) {
            // Woken by closesocket (its shutdown ends the wait).
            if (waiting.closedMeanwhile()) return fail(WSAEINTR);
            if (isStream(sock.f) && resetBehindEnd(sock)) return fail(WSAECONNRESET);
        }
        return n;
    }
    for (;;) {
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        int sl = sizeof ss;
        int n = ::recvfrom(s, buf, len, flags, reinterpret_cast<sockaddr*>(&ss), &sl);
        int code = n >= 0 ? 0 : lastWinsockError();
        if (n < 0 && code != WSAEMSGSIZE) return failReceive(sock, waiting);
        // A datagram cut short still names its sender.
        int mapped = ipxOut(ss, from, fromlen);
        if (mapped == WSAEADDRNOTAVAIL) {
            // A stand-in IPX socket takes datagrams only from senders the
            // IPX network knows; anything else is dropped unseen.
            if (flags & WS_MSG_PEEK) {
                char skip;
                (void)::recv(s, &skip, 1, 0);
            }
            continue;
        }
        if (mapped != 0) return fail(mapped);
        return n >= 0 ? n : fail(code);
    }
}

}  // namespace

SOCKET socket(int family, int type, int protocol) {
    if (!ready()) return INVALID_SOCKET;
    int code = 0;
    if (faultRefuses(family, type, &code)) return refuseSocket(code);
    if (type == 0 && (family == WS_AF_INET || family == WS_AF_INET6 || family == WS_AF_UNSPEC)) {
        // No type: the protocol's own.
        if (protocol == WS_IPPROTO_TCP) {
            type = WS_SOCK_STREAM;
        } else if (protocol == WS_IPPROTO_UDP) {
            type = WS_SOCK_DGRAM;
        } else {
            return refuseSocket(protocol == 0 ? WSAESOCKTNOSUPPORT : WSAEPROTONOSUPPORT);
        }
    }
    if (type < WS_SOCK_STREAM || type > WS_SOCK_SEQPACKET) return refuseSocket(WSAESOCKTNOSUPPORT);
    uint32_t f = static_cast<uint32_t>(type) << kTypeShift;
    switch (family) {
        case WS_AF_UNSPEC:
            family = WS_AF_INET;
            break;
        case WS_AF_INET:
            break;
        case WS_AF_INET6:
            f |= kInet6;
            break;
        case WS_AF_IPX: {
            if (int refusal = ipxRefusal(type, protocol); refusal != 0) return refuseSocket(refusal);
            family = WS_AF_INET;
            f = (static_cast<uint32_t>(WS_SOCK_DGRAM) << kTypeShift) | kIpx |
                (ipxPacketType(protocol) << kPacketTypeShift);
            protocol = WS_IPPROTO_UDP;
            break;
        }
        default:
            return refuseSocket(WSAEAFNOSUPPORT);
    }
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        code = lastWinsockError();
        // A protocol number Winsock has no provider for.
        return refuseSocket(code == WSAEINVAL ? WSAEPROTONOSUPPORT : code);
    }
    adopt(s, f);
    return s;
}

int closesocket(SOCKET s) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (int code = closeSocketNow(sock); code != 0) return fail(code);
    return 0;
}

int shutdown(SOCKET s, int how) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (how < SD_RECEIVE || how > SD_BOTH) return fail(WSAEINVAL);
    if (::shutdown(s, how) != 0) return failLast();
    return 0;
}

int bind(SOCKET s, const sockaddr* addr, int len) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    HostAddr ha;
    if (int code = addrIn(sock.f, addr, len, true, &ha); code != 0) return fail(code);
    // Some hosts let a datagram socket bind an address of no interface of
    // theirs (and send from another): Winsock refuses.
    if (ha.ss.ss_family == AF_INET &&
        !isLocalAddress(reinterpret_cast<const sockaddr_in*>(&ha.ss)->sin_addr.s_addr)) {
        return fail(WSAEADDRNOTAVAIL);
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&ha.ss), ha.len) != 0) return failLast();
    return 0;
}

int listen(SOCKET s, int backlog) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (::listen(s, backlog) != 0) return failLast();
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* len) {
    Sock sock;
    if (!openSocket(s, &sock)) return INVALID_SOCKET;
    // A record without a length is not asked for.
    if (len == nullptr) addr = nullptr;
    if (addr != nullptr && *len < addrSize(sock.f)) return refuseSocket(WSAEFAULT);
    SOCKET n;
    {
        Waiting waiting(sock);
        n = ::accept(s, addr, addr != nullptr ? len : nullptr);
        if (n == INVALID_SOCKET) {
            return refuseSocket(waiting.closedMeanwhile() ? WSAEINTR : lastWinsockError());
        }
    }
    adopt(n, sock.f & (kTypeMask | kInet6));
    return n;
}

int connect(SOCKET s, const sockaddr* addr, int len) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    HostAddr ha;
    if (int code = addrIn(sock.f, addr, len, false, &ha); code != 0) return fail(code);
    Waiting waiting(sock);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&ha.ss), ha.len) != 0) {
        return failWaited(waiting);
    }
    if (!isStream(sock.f)) {
        // A new peer: what the old one refused is gone.
        dropFacts(sock, kRefused);
        if (ha.ss.ss_family == AF_UNSPEC) {
            dropFacts(sock, kPeer);
        } else {
            addFacts(sock, kPeer);
        }
    }
    return 0;
}

namespace {
// Tries a datagram gets when the host calls a non-blocking send "would
// block" because another thread's send on the socket is under way (a
// datagram send that found its buffer full waits as long as this at most).
constexpr int kDatagramSendTries = 5;
constexpr long kDatagramSendPauseUs = 10000;

// One send or sendto (host call `put`) for a socket with facts f.
template <typename Put>
int transmit(const Sock& sock, Put put) {
    Waiting waiting(sock);
    for (int tries = 1;; ++tries) {
        int n = put();
        if (n >= 0) return n;
        if (isStream(sock.f) || tries == kDatagramSendTries ||
            ::WSAGetLastError() != WSAEWOULDBLOCK) {
            return failWaited(waiting);
        }
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sock.s, &writable);
        timeval pause{0, kDatagramSendPauseUs};
        (void)::select(0, nullptr, &writable, nullptr, &pause);
    }
}
}  // namespace

int send(SOCKET s, const char* buf, int len, int flags) {
    Sock sock;
    if (!openTransfer(s, buf, len, flags, true, &sock)) return SOCKET_ERROR;
    // A datagram socket of ours without a peer: Winsock says it is not
    // connected (some hosts say the argument is bad).
    if (sock.slot && !isStream(sock.f) && !(sock.f & kPeer)) return fail(WSAENOTCONN);
    return transmit(sock, [&] { return ::send(s, buf, len, flags); });
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (to == nullptr) return send(s, buf, len, flags);
    Sock sock;
    if (!openTransfer(s, buf, len, flags, true, &sock)) return SOCKET_ERROR;
    // A stream goes to its peer whatever the address says.
    if (isStream(sock.f)) return send(s, buf, len, flags);
    HostAddr ha;
    if (int code = addrIn(sock.f, to, tolen, false, &ha); code != 0) return fail(code);
    return transmit(sock, [&] {
        return ::sendto(s, buf, len, flags, reinterpret_cast<const sockaddr*>(&ha.ss), ha.len);
    });
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return receive(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return receive(s, buf, len, flags, from, fromlen);
}

namespace {
// getsockname and getpeername, with a stand-in IPX address mapped back.
int socketName(SOCKET s, sockaddr* addr, int* len, bool local) {
    Sock sock;
    if (!openSocket(s, &sock)) return SOCKET_ERROR;
    if (addr == nullptr || len == nullptr || *len < addrSize(sock.f)) return fail(WSAEFAULT);
    if (!(sock.f & kIpx)) {
        int rc = local ? ::getsockname(s, addr, len) : ::getpeername(s, addr, len);
        return rc == 0 ? 0 : failLast();
    }
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    int sl = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((local ? ::getsockname(s, sa, &sl) : ::getpeername(s, sa, &sl)) != 0) return failLast();
    if (int code = ipxOut(ss, addr, len); code != 0) {
        return fail(local && code == WSAEADDRNOTAVAIL ? WSAEINVAL : code);
    }
    return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* addr, int* len) { return socketName(s, addr, len, true); }

int getpeername(SOCKET s, sockaddr* addr, int* len) { return socketName(s, addr, len, false); }

}  // namespace qvt::ws
