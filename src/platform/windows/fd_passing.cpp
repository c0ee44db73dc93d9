// The local link between shared-port contexts. First version: none, so
// contexts meet through the wire formats alone.
#include "platform/local_peer.h"

namespace qvt::localpeer {

int linkListen(uint16_t) { return -1; }
int linkConnect(uint16_t) { return -1; }
int linkAccept(int) { return -1; }
void linkClose(int) {}
int linkSend(int, const void*, int, const SOCKET*, int, int) { return -1; }
int linkReceive(int, void*, int, SOCKET*, int, int* count, int* passedLink) {
    *count = 0;
    *passedLink = -1;
    return 0;
}
bool linkWait(int, int) { return false; }

}  // namespace qvt::localpeer
