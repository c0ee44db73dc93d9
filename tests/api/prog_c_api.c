/* A plain C99 caller of the library: the host's socket headers and ours
 * together, linked to the shared library alone. Exit code 0 on success,
 * otherwise the number of the step that failed. */
#if !defined(_WIN32) /* on Windows, qvt.h brings Winsock's */
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <stdio.h>
#include <string.h>

#include "qvt.h"

int main(void) {
    VersionInfo v;
    SOCKET s;
    struct sockaddr_in host; /* the host's record and ours side by side */

    if (QVT_startup() != 0) return 1;
    memset(&v, 0, sizeof v);
    v.size = (uint32_t)sizeof v;
    if (QVT_Version(&v) != 1) return 2;
    if (v.major != 3 || v.minor != 0 || v.revision != 50 || v.build != 166) return 3;

    s = QVT_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return 4;
    memset(&host, 0, sizeof host);
    host.sin_family = AF_INET;
    host.sin_addr.s_addr = QVT_htonl(WS_INADDR_LOOPBACK);
    if (QVT_bind(s, (const struct sockaddr *)&host, (int)sizeof host) != 0) return 5;
    if (QVT_closesocket(s) != 0) return 6;
    if (QVT_GetHostSupportedProtocol("tcp") != 1) return 7;

    if (QVT_cleanup() != 0) return 8;
    if (QVT_cleanup() != -1) return 9;
    printf("qvt %u.%u.%u.%u\n", (unsigned)v.major, (unsigned)v.minor, (unsigned)v.revision,
           (unsigned)v.build);
    return 0;
}
