// Shared parts of the socket service: handles, the per-descriptor facts, the
// started test and error reporting, address translation.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "platform/ws.h"
#include "platform/ws_common.h"

namespace qvt::ws::detail {

// A handle is the descriptor plus one, so that no socket is 0.
inline int fdOf(SOCKET s) { return (s == 0 || s > 0x7FFFFFFFu) ? -1 : static_cast<int>(s - 1); }
inline SOCKET handleOf(int fd) { return static_cast<SOCKET>(fd) + 1; }

// What the service remembers about a descriptor, packed into one word so a
// transfer reads it with a single load.
enum Fact : uint32_t {
    kKnown = 1u << 0,  // a socket; the rest is valid
    kTypeShift = 1,    // host SOCK_* value, 3 bits
    kTypeMask = 7u << kTypeShift,
    kInet6 = 1u << 4,
    kOtherFamily = 1u << 5,  // neither IPv4 nor IPv6: addresses pass as they are
    kIpx = 1u << 6,          // a UDP socket standing in for IPX
    kPingDgram = 1u << 7,    // an ICMP datagram socket standing in for a raw one
    kNonBlocking = 1u << 8,
    kConnectPending = 1u << 9,  // a non-blocking connect not yet seen through
    kSendShut = 1u << 10,       // our own shutdown of the sending side
    kMade = 1u << 11,           // made by this service: closed by the final clean-up
    kRecvShut = 1u << 12,       // our own shutdown of the receiving side
    kReset = 1u << 13,          // the connection was reset: every receive says so
    kPeerRefused = 1u << 14,  // a port-unreachable that a send used up; the next receive reports it
    kOobInline = 1u << 15,    // SO_OOBINLINE: urgent data is ordinary data
    kPacketTypeShift = 16,    // IPX packet type, 8 bits
    kListening = 1u << 24,
    kClosing = 1u << 25,  // closesocket under way: woken waiters fail
};

// Facts that make a receive fail before it reaches the kernel.
constexpr uint32_t kReceiveRefused = kRecvShut | kReset | kPeerRefused;

inline int hostType(uint32_t f) { return static_cast<int>((f & kTypeMask) >> kTypeShift); }
inline bool isMessageType(uint32_t f) {
    int t = hostType(f);
    return t == SOCK_DGRAM || t == SOCK_RAW || t == SOCK_SEQPACKET;
}
inline bool isStream(uint32_t f) { return hostType(f) == SOCK_STREAM; }

// Facts of fd, probing the kernel once for a descriptor the service did not
// make. 0: not a socket (or not open). Trusts what it remembers: for the
// transfers, which must not pay a system call for it.
uint32_t facts(int fd);
// Facts of fd after checking that it is still the socket they were kept for
// (device and inode); a descriptor closed behind our back and opened again
// is probed afresh, a file gives 0 and is forgotten. One fstat.
uint32_t verifiedFacts(int fd);
// A socket this service made (or accepted): its facts and identity.
void adopt(int fd, uint32_t f);
void addFacts(int fd, uint32_t bits);
void dropFacts(int fd, uint32_t bits);
void forget(int fd);

// errno of a failed connect. Linux hands it out once; Winsock reports it at
// every SO_ERROR read, and the socket stays unusable for select.
int connectError(int fd);
void setConnectError(int fd, int err);

// Peer of a connect under way, which Winsock names while Linux does not.
void setPendingPeer(int fd, const sockaddr_storage& ss, socklen_t len);
bool pendingPeer(int fd, sockaddr_storage* ss);

// Closes fd for closesocket and the final clean-up: threads blocked on it
// are woken first (the kernel wakes no one at close), then the facts go,
// then the descriptor. 0 or errno.
int closeDescriptor(int fd);
// The final clean-up: every socket the service made and still owns.
void closeAllMade();

// A blocking call on fd, announced so that closesocket knows to wake it, and
// asked afterwards whether that is what ended it. Nothing for a non-blocking
// socket, whose calls do not wait.
class Waiting {
public:
    Waiting(int fd, uint32_t f);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    // The socket was closed (by closesocket or clean-up) while we waited.
    bool closedMeanwhile() const;

private:
    int fd_;
    uint32_t generation_;
};
// The same question for a caller that did not announce itself.
bool closedSince(int fd, uint32_t generation);
uint32_t generationOf(int fd);

// The opening of every call on one socket: started, and a handle of a socket
// (so a stray handle never reaches a file). On false the error is set.
// verify: check the descriptor's identity first, as every call but the
// transfers does.
inline bool openSocket(SOCKET s, int* fd, uint32_t* f, bool verify = false) {
    if (!ready()) return false;
    *fd = fdOf(s);
    *f = verify ? verifiedFacts(*fd) : facts(*fd);
    if (*f == 0) {
        storeError(WSAENOTSOCK);
        return false;
    }
    return true;
}

// errno of a socket call in WSA terms, with what only the socket's facts can
// tell: a time-out on a blocking socket, a send after our own shutdown.
int socketError(int err, uint32_t f);
inline int failErrno(int err, uint32_t f) { return fail(socketError(err, f)); }

// The started test and a verified socket, for the calls that may pay a fstat.
inline bool openChecked(SOCKET s, int* fd, uint32_t* f) { return openSocket(s, fd, f, true); }

// A socket address in host form.
struct HostAddr {
    sockaddr_storage ss;
    socklen_t len;
};

// Interface record -> host form for a socket with facts f. forBind: an
// all-zero IPX address means "any local address". 0 or a WSA code.
int addrIn(uint32_t f, const sockaddr* addr, int len, bool forBind, HostAddr* out);
// Host form -> interface record; *len is checked and updated. 0 or a WSA code.
int addrOut(uint32_t f, const sockaddr_storage& ss, sockaddr* addr, int* len);
// Size of the interface record a socket with facts f needs.
int addrSize(uint32_t f);

}  // namespace qvt::ws::detail
