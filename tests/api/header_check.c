/* Compiled by the header checks as C99 and as C++ with warnings as errors:
 * the exported header must sit beside the host's socket headers. */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "qvt.h"

int qvt_header_check(void);

int qvt_header_check(void) {
    WS_fd_set set;
    WS_timeval tv = {0, 0};
    struct sockaddr_in in; /* the host's record beside ours */
    QVT_FD_ZERO(&set);
    (void)tv;
    (void)in;
    return (int)sizeof(set) + (int)sizeof(VersionInfo) + WS_AF_IPX + AF_INET;
}
