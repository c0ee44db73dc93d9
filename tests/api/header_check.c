/* Compiled by the header checks as C99 and as C++ with warnings as errors:
 * the exported header must sit beside the host's socket headers. */
#include <netinet/in.h>
#include <sys/socket.h>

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
