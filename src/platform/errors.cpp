/*
 * Translates errno, h_errno and getaddrinfo results into WSA codes by pure lookup, without reading
 * errno or setting the last error. The errno pairs are flattened at compile time into an array
 * indexed by errno, so a translation is a range check and one load. The two name-service
 * translations are switches that turn to that lookup only when the resolver says the reason lies
 * in errno. Their err argument is therefore the errno the caller saved from the failed call. The
 * tables are constant, so the functions can run on several threads at once.
 */
#include "platform/errors.h"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "qvt.h"

namespace qvt::errors {

namespace {

struct Pair {
    int err;
    int wsa;
};

// Where Linux has two numbers for one Winsock meaning, both are listed.
constexpr Pair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},  // a bad handle, as Winsock reports it
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // non-blocking connect under way
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENODEV, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {EPROTO, WSAECONNABORTED},  // accept of a connection that died early
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // the peer went away
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ECANCELED, WSAECANCELLED},
    {ENOSYS, WSAEOPNOTSUPP},
    {ERANGE, WSAEFAULT},  // a caller's buffer too small
};

// Bounds the index, not the number of pairs: a pair whose errno is 256 or more would be skipped by
// buildDirect and translate as unknown.
constexpr int kDirectSize = 256;

constexpr std::array<uint16_t, kDirectSize> buildDirect() {
    std::array<uint16_t, kDirectSize> t{};
    for (const Pair& p : kErrnoTable) {
        // Zero marks a free slot, so the first pair listed for an errno wins. EPIPE is 32 on
        // Linux, so t[32] becomes WSAECONNRESET, 10054, which fits in 16 bits.
        if (p.err > 0 && p.err < kDirectSize && t[p.err] == 0) t[p.err] = uint16_t(p.wsa);
    }
    return t;
}

constexpr std::array<uint16_t, kDirectSize> kDirect = buildDirect();

}  // namespace

int fromErrno(int err) {
    if (err == 0) return 0;
    // The range test must come before the index, since err may be negative or too large.
    if (err > 0 && err < kDirectSize && kDirect[err] != 0) return kDirect[err];
    return WSASYSCALLFAILURE;
}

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
        case NETDB_INTERNAL:
            // fromErrno(0) is 0, which would report a failed lookup as success.
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
        default:
            // A herr of 0 lands here too, so call this only after a failure.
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
            // Differs from ENOMEM in the errno table, which gives WSAENOBUFS.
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
            // With err ECONNREFUSED this gives WSAECONNREFUSED; a zero err must still yield a
            // failure code.
            return err != 0 ? fromErrno(err) : WSANO_RECOVERY;
        default:
            return WSANO_RECOVERY;
    }
}

}  // namespace qvt::errors
