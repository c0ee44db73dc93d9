// Shared parts of the Winsock service: the start-up test and error
// reporting, what the service remembers of its sockets, and the IPX stand-in.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/ws.h"
#include "platform/ws_common.h"

namespace qvt::ws::detail {

// What the service knows about a socket, in one word.
enum Fact : uint32_t {
    kKnown = 1u << 0,  // a socket; the rest is valid
    kTypeShift = 1,    // SOCK_* value, 3 bits
    kTypeMask = 7u << kTypeShift,
    kInet6 = 1u << 4,
    kIpx = 1u << 5,      // a UDP socket standing in for IPX
    kMade = 1u << 6,     // made by this service: closed by the final clean-up
    kClosing = 1u << 7,  // closesocket under way: woken waiters fail
    kPeer = 1u << 8,     // a datagram socket connected to a peer
    kRefused = 1u << 9,  // the peer's port-unreachable, kept for the next receive
    kReset = 1u << 10,   // the connection was reset: every receive says so
    kPacketTypeShift = 16,  // IPX packet type, 8 bits
};

inline int socketType(uint32_t f) { return static_cast<int>((f & kTypeMask) >> kTypeShift); }
inline bool isStream(uint32_t f) { return socketType(f) == SOCK_STREAM; }

// A socket the service made: its facts and who waits on it.
struct Slot {
    std::atomic<uint32_t> facts{0};
    std::atomic<uint32_t> waiters{0};
};

// The Winsock code of the call just made (never 0 after a failure).
int lastWinsockError();
// That code as this thread's last error.
inline int failLast() { return fail(lastWinsockError()); }

// A handle that no socket can have: 0, or beyond the 32 bits that handles use.
inline bool impossibleHandle(SOCKET s) { return s == 0 || s > 0x7FFFFFFFu; }

// A socket as a call sees it: its facts, and its slot when the service made
// it (null for one a caller brought).
struct Sock {
    SOCKET s = INVALID_SOCKET;
    uint32_t f = 0;
    std::shared_ptr<Slot> slot;
};

// Facts of s: from its slot, or asked of Winsock for a socket the service did
// not make. False when s is no socket.
bool lookUp(SOCKET s, Sock* out);
// Facts of a socket as they are now (a Sock holds those of its opening).
inline uint32_t currentFacts(const Sock& sock) {
    return sock.slot ? sock.slot->facts.load(std::memory_order_acquire) : sock.f;
}

// A socket this service made (or accepted).
void adopt(SOCKET s, uint32_t f);
// Facts that a call learnt of a socket of the service.
void addFacts(const Sock& sock, uint32_t bits);
void dropFacts(const Sock& sock, uint32_t bits);

// The opening of every call on one socket: started, and a socket. On false
// the error is set.
inline bool openSocket(SOCKET s, Sock* out) {
    if (!ready()) return false;
    if (impossibleHandle(s) || !lookUp(s, out)) {
        storeError(WSAENOTSOCK);
        return false;
    }
    return true;
}

// A connected datagram socket of ours that heard of a port-unreachable:
// noted (kRefused) for its next receive, which Winsock fails with it, and
// for select, which reports the socket readable. Some hosts keep the news
// in SO_ERROR alone.
bool refusedByPeer(const Sock& sock);

// Closes s for closesocket and the final clean-up: threads of ours blocked
// on it are woken first, then it is forgotten, then closed. 0 or a WSA code.
int closeSocketNow(const Sock& sock);
// The final clean-up: every socket the service made and still owns.
void closeAllMade();

// A blocking call on a socket of the service, announced so that closesocket
// knows to wake it, and asked afterwards whether that is what ended it.
class Waiting {
public:
    explicit Waiting(const Sock& sock);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    // The socket was closed (by closesocket or clean-up) while we waited.
    bool closedMeanwhile() const;

private:
    Slot* slot_;  // kept alive by the caller's Sock
};

// A socket address for Winsock.
struct HostAddr {
    sockaddr_storage ss;
    int len;
};

// Size of the record a socket with facts f names its peers with.
inline int addrSize(uint32_t f) {
    if (f & kIpx) return kIpxSize;
    if (f & kInet6) return kInet6Size;
    return kInetSize;
}

// Interface record -> Winsock's form for a socket with facts f (the IPX
// stand-in mapped to loopback UDP). forBind: an all-zero IPX address means
// "any local address". 0 or a WSA code.
int addrIn(uint32_t f, const sockaddr* addr, int len, bool forBind, HostAddr* out);
// Winsock's form of a stand-in IPX peer -> the interface's IPX record;
// *len is checked and updated. 0 or a WSA code.
int ipxOut(const sockaddr_storage& ss, sockaddr* addr, int* len);
// Whether this host has the IPv4 address (network order) to bind to.
bool isLocalAddress(uint32_t addr);

}  // namespace qvt::ws::detail
