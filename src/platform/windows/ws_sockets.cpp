// Socket life and transfers over Winsock; values pass through as they are.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/seams_internal.h"
#include "platform/windows/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

constexpr int kIpxPacketTypes = 256;

bool faultRefuses(int family, int type, int* code) {
    const seams::SocketFaults* faults = seams::socketFaults();
    if (faults == nullptr || faults->refuseError == 0) return false;
    if (faults->refuseFamily != -1 && faults->refuseFamily != family) return false;
    if (faults->refuseType != -1 && faults->refuseType != type) return false;
    *code = faults->refuseError;
    return true;
}

SOCKET refuseSocket(int code) {
    storeError(code);
    return INVALID_SOCKET;
}

// An AF_IPX datagram socket: a UDP socket while the IPX network seam is
// installed; without it the family is absent, as where IPX is not installed.
SOCKET ipxSocket(int type, int protocol) {
    int code = 0;
    if (seams::ipxNetwork() == nullptr)
        code = WSAEAFNOSUPPORT;
    else if (protocol == NSPROTO_SPX || protocol == NSPROTO_SPXII)
        code = WSAEPROTONOSUPPORT;
    else if (type != WS_SOCK_DGRAM)
        code = WSAESOCKTNOSUPPORT;
    else if (protocol != 0 && (protocol < NSPROTO_IPX || protocol >= NSPROTO_IPX + kIpxPacketTypes))
        code = WSAEPROTONOSUPPORT;
    if (code != 0) return refuseSocket(code);
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return refuseSocket(lastWinsockError());
    uint32_t packetType = protocol == 0 ? 0u : static_cast<uint32_t>(protocol - NSPROTO_IPX);
    adopt(s, kIpx | (packetType << kPacketTypeShift));
    return s;
}

// A receive, with the source of a stand-in IPX datagram mapped back.
int receive(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    if (!ready()) return SOCKET_ERROR;
    uint32_t f = facts(s);
    if (!(f & kIpx) || from == nullptr) {
        Waiting waiting(s);
        int n = from == nullptr && fromlen == nullptr ? ::recv(s, buf, len, flags)
                                                      : ::recvfrom(s, buf, len, flags, from, fromlen);
        if (n >= 0) return n;
        if (waiting.closedMeanwhile()) return fail(WSAEINTR);
        return failLast();
    }
    if (fromlen == nullptr || *fromlen < kIpxSize) return fail(WSAEFAULT);
    Waiting waiting(s);
    for (;;) {
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        int sl = sizeof ss;
        int n = ::recvfrom(s, buf, len, flags, reinterpret_cast<sockaddr*>(&ss), &sl);
        if (n < 0) {
            if (waiting.closedMeanwhile()) return fail(WSAEINTR);
            int code = lastWinsockError();
            // A datagram cut short still names its sender.
            if (code != WSAEMSGSIZE) return fail(code);
            if (int mapped = ipxOut(ss, from, fromlen); mapped == WSAEADDRNOTAVAIL) continue;
            return fail(code);
        }
        int code = ipxOut(ss, from, fromlen);
        if (code == 0) return n;
        if (code != WSAEADDRNOTAVAIL) return fail(code);
        // A stand-in IPX socket takes datagrams only from senders the IPX
        // network knows; anything else is dropped unseen.
        if (flags & WS_MSG_PEEK) {
            char skip;
            (void)::recv(s, &skip, 1, 0);
        }
    }
}

}  // namespace

SOCKET socket(int family, int type, int protocol) {
    if (!ready()) return INVALID_SOCKET;
    int code = 0;
    if (faultRefuses(family, type, &code)) return refuseSocket(code);
    if (family == WS_AF_IPX) return ipxSocket(type, protocol);
    SOCKET s = ::socket(family, type, protocol);
    if (s == INVALID_SOCKET) return refuseSocket(lastWinsockError());
    adopt(s, 0);
    return s;
}

int closesocket(SOCKET s) {
    if (!ready()) return SOCKET_ERROR;
    if (int code = closeSocketNow(s); code != 0) return fail(code);
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (!ready()) return SOCKET_ERROR;
    if (::shutdown(s, how) != 0) return failLast();
    return 0;
}

int bind(SOCKET s, const sockaddr* addr, int len) {
    if (!ready()) return SOCKET_ERROR;
    int rc;
    if (facts(s) & kIpx) {
        HostAddr ha;
        if (int code = ipxIn(addr, len, true, &ha); code != 0) return fail(code);
        rc = ::bind(s, reinterpret_cast<const sockaddr*>(&ha.ss), ha.len);
    } else {
        rc = ::bind(s, addr, len);
    }
    return rc == 0 ? 0 : failLast();
}

int listen(SOCKET s, int backlog) {
    if (!ready()) return SOCKET_ERROR;
    if (::listen(s, backlog) != 0) return failLast();
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* len) {
    if (!ready()) return INVALID_SOCKET;
    SOCKET n;
    {
        Waiting waiting(s);
        n = ::accept(s, addr, len);
        if (n == INVALID_SOCKET) {
            return refuseSocket(waiting.closedMeanwhile() ? WSAEINTR : lastWinsockError());
        }
    }
    adopt(n, 0);
    return n;
}

int connect(SOCKET s, const sockaddr* addr, int len) {
    if (!ready()) return SOCKET_ERROR;
    HostAddr ha;
    if (facts(s) & kIpx) {
        if (int code = ipxIn(addr, len, false, &ha); code != 0) return fail(code);
        addr = reinterpret_cast<const sockaddr*>(&ha.ss);
        len = ha.len;
    }
    Waiting waiting(s);
    if (::connect(s, addr, len) == 0) return 0;
    if (waiting.closedMeanwhile()) return fail(WSAEINTR);
    return failLast();
}

int send(SOCKET s, const char* buf, int len, int flags) {
    if (!ready()) return SOCKET_ERROR;
    Waiting waiting(s);
    int n = ::send(s, buf, len, flags);
    if (n >= 0) return n;
    if (waiting.closedMeanwhile()) return fail(WSAEINTR);
    return failLast();
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (!ready()) return SOCKET_ERROR;
    HostAddr ha;
    if (to != nullptr && (facts(s) & kIpx)) {
        if (int code = ipxIn(to, tolen, false, &ha); code != 0) return fail(code);
        to = reinterpret_cast<const sockaddr*>(&ha.ss);
        tolen = ha.len;
    }
    Waiting waiting(s);
    int n = ::sendto(s, buf, len, flags, to, tolen);
    if (n >= 0) return n;
    if (waiting.closedMeanwhile()) return fail(WSAEINTR);
    return failLast();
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
    if (!ready()) return SOCKET_ERROR;
    if (!(facts(s) & kIpx)) {
        int rc = local ? ::getsockname(s, addr, len) : ::getpeername(s, addr, len);
        return rc == 0 ? 0 : failLast();
    }
    if (addr == nullptr || len == nullptr || *len < kIpxSize) return fail(WSAEFAULT);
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
