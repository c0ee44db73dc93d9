// Shared parts of the Winsock service: the start-up test and error
// reporting, what the service remembers of its sockets, and the IPX stand-in.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <memory>

#include "platform/ws.h"

namespace qvt::ws::detail {

// What the service remembers about a socket it made or met.
enum Fact : uint32_t {
    kKnown = 1u << 0,
    kIpx = 1u << 1,      // a UDP socket standing in for IPX
    kMade = 1u << 2,     // made by this service: closed by the final clean-up
    kClosing = 1u << 3,  // closesocket under way: woken waiters fail
    kPacketTypeShift = 16,  // IPX packet type, 8 bits
};

bool isStarted();
void storeError(int code);

// The started test of every call: false (and WSANOTINITIALISED) when stopped.
inline bool ready() {
    if (isStarted()) return true;
    storeError(WSANOTINITIALISED);
    return false;
}

inline int fail(int code) {
    storeError(code);
    return SOCKET_ERROR;
}

// The failure of the Winsock call just made, as this thread's last error.
int failLast();
// The Winsock code of the call just made (never 0 after a failure).
int lastWinsockError();

// Facts of s; 0 for a socket the service never made nor met.
uint32_t facts(SOCKET s);
// A socket this service made (or accepted).
void adopt(SOCKET s, uint32_t f);
void forget(SOCKET s);

// Closes s for closesocket and the final clean-up: threads of ours blocked
// on it are woken first, then it is forgotten, then closed. 0 or a WSA code.
int closeSocketNow(SOCKET s);
// The final clean-up: every socket the service made and still owns.
void closeAllMade();

// A blocking call on s, announced so that closesocket knows to wake it, and
// asked afterwards whether that is what ended it.
class Waiting {
public:
    explicit Waiting(SOCKET s);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    // The socket was closed (by closesocket or clean-up) while we waited.
    bool closedMeanwhile() const;

private:
    std::shared_ptr<struct Slot> slot_;  // the socket's record, kept while we wait
};

// A socket address for Winsock.
struct HostAddr {
    sockaddr_storage ss;
    int len;
};

// Interface record -> Winsock's form for a stand-in IPX socket (facts f).
// forBind: an all-zero IPX address means "any local address". 0 or a WSA code.
int ipxIn(const sockaddr* addr, int len, bool forBind, HostAddr* out);
// Winsock's form of a stand-in IPX peer -> the interface's IPX record;
// *len is checked and updated. 0 or a WSA code.
int ipxOut(const sockaddr_storage& ss, sockaddr* addr, int* len);
constexpr int kIpxSize = 14;

}  // namespace qvt::ws::detail
