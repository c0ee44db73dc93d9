// Where a datagram came in and who owns the socket that sent it. First
// version: nothing is known, so nothing is believed.
#include "platform/local_peer.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/ws.h"

namespace qvt::localpeer {

bool trustedUser(int64_t) { return false; }
bool sameUser(int64_t) { return false; }

int enableArrivalInfo(SOCKET, bool) { return 0; }
void disableArrivalTimes(SOCKET) {}

int64_t arrivalClockNs() {
    FILETIME t;
    ::GetSystemTimeAsFileTime(&t);
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<int64_t>(ticks) * 100;
}

int recvFromLocal(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen,
                  bool* onLoopback, int64_t* arrivalNs) {
    *onLoopback = false;
    if (arrivalNs) *arrivalNs = 0;
    return ws::recvfrom(s, buf, len, flags, from, fromlen);
}

int peekNext(SOCKET, bool, struct sockaddr_in*, int*, uint8_t* first, bool* onLoopback) {
    *onLoopback = false;
    *first = 0;
    ws::setLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
}

int64_t udpOwner(const struct sockaddr*, const struct sockaddr*, uint64_t*) { return kNoOwner; }

}  // namespace qvt::localpeer
