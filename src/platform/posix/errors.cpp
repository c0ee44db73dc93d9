/*
 * Translates resolver failures, the h_errno values of gethostbyname and the EAI codes of
 * getaddrinfo, into Winsock error numbers, with WSANO_RECOVERY for a code that neither switch
 * lists.
 */
#include "platform/errors.h"

#include <netdb.h>

#include "qvt.h"

namespace qvt::errors {

// Call this only after a failure: zero has no case here, unlike in fromAddrInfo, and would come
// out as WSANO_RECOVERY.
int fromHostError(int herr, int err) {
    switch (herr) {
        case HOST_NOT_FOUND:
            return WSAHOST_NOT_FOUND;
        case TRY_AGAIN:
            return WSATRY_AGAIN;
        case NO_RECOVERY:
            return WSANO_RECOVERY;
        case NO_DATA:
            return WSANO_DATA;
        // The real cause is in errno, which the caller hands in as err; zero there leaves no cause
        // to translate.
        case NETDB_INTERNAL:
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
        default:
            return WSANO_RECOVERY;
    }
}

int fromAddrInfo(int eai, int err) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_BADFLAGS:
            return WSAEINVAL;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_MEMORY:
            return WSA_NOT_ENOUGH_MEMORY;
        case EAI_NONAME:
        case EAI_NODATA:  // Winsock has the two as one code
            return WSAHOST_NOT_FOUND;
        case EAI_ADDRFAMILY:  // the name exists, without an address of that family
            return WSANO_DATA;
        case EAI_SERVICE:
            return WSATYPE_NOT_FOUND;
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_OVERFLOW:
            return WSAEFAULT;
        case EAI_SYSTEM:
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
        default:
            return WSANO_RECOVERY;
    }
}

}  // namespace qvt::errors
