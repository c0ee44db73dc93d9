/* A user's program, built against an installed prefix by the install tests:
 * prints the interface version after one start-up and one socket. */
#include <stdio.h>

#include "qvt.h"

int main(void) {
    VersionInfo v = {sizeof v, 0, 0, 0, 0};
    if (QVT_Version(&v) != 1 || QVT_startup() != 0) return 1;
    SOCKET s = QVT_socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return 2;
    QVT_closesocket(s);
    QVT_cleanup();
    printf("%u.%u.%u\n", v.major, v.minor, v.revision);
    return 0;
}
