// One wait over the shared port's sockets and links. First version: none.
#include "platform/local_peer.h"

namespace qvt::localpeer {

int waiterCreate() { return -1; }
void waiterClose(int) {}
int waiterAddSocket(int, SOCKET, uint32_t) { return -1; }
int waiterAddLink(int, int, uint32_t) { return -1; }
void waiterRemoveSocket(int, SOCKET) {}
void waiterRemoveLink(int, int) {}
int waiterWait(int, uint32_t*, int, int) { return -1; }

}  // namespace qvt::localpeer
