/* qvt: the command-line front end of libqvt (a user of qvt.h only). */
#include <stdio.h>

#include "qvt.h"

int main(void) {
    VersionInfo v = {sizeof v, 0, 0, 0, 0};
    if (QVT_startup() != 0) {
        fprintf(stderr, "qvt: the socket service did not start\n");
        return 1;
    }
    QVT_Version(&v);
    printf("libqvt %u.%u.%u.%u\n", v.major, v.minor, v.revision, v.build);
    printf("tcp/ip: %s\nipx: %s\n",
           QVT_GetHostSupportedProtocol("tcp") ? "supported" : "not supported",
           QVT_GetHostSupportedProtocol("ipx") ? "supported" : "not supported");
    QVT_cleanup();
    return 0;
}
