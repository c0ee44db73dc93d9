// The name-service translations on Winsock.
#include "platform/errors.h"

#include <winsock2.h>

#include "platform/errors_testing.h"
#include "qvt.h"

namespace qvt::errors {

// Winsock's name-service codes are WSA codes already.
int fromHostError(int herr, int err) {
    switch (herr) {
        case WSAHOST_NOT_FOUND:
        case WSATRY_AGAIN:
        case WSANO_RECOVERY:
        case WSANO_DATA:
            return herr;
        default:
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
    }
}

// getaddrinfo's EAI_* codes are WSA codes on Winsock.
int fromAddrInfo(int eai, int err) {
    (void)err;
    return eai;
}

}  // namespace qvt::errors
