// Fan-out for the shared port. First version: one call per datagram, no
// refusals.
#include "platform/local_peer.h"
#include "platform/ws.h"

namespace qvt::localpeer {

int enableRefusals(SOCKET) { return -1; }

int sendToEach(SOCKET s, const char* const* bufs, const int* lens, int n,
               const struct sockaddr_in* to, int count) {
    int sent = 0;
    for (int m = 0; m < count; ++m)
        for (int i = 0; i < n; ++i)
            if (ws::sendto(s, bufs[i], lens[i], 0, reinterpret_cast<const struct sockaddr*>(&to[m]),
                           static_cast<int>(sizeof to[m])) == lens[i])
                ++sent;
    return sent;
}

int takeRefusal(SOCKET, struct sockaddr_in*) { return 0; }

int recvMany(SOCKET, char* const*, int, int*, struct sockaddr_in*, int) { return 0; }

}  // namespace qvt::localpeer
