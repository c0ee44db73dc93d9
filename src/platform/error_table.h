/* The error codes that QVT_getlasterror reports, written once.
 *
 * QVT_ERROR_TABLE(X) calls X(NAME, CODE, ERRNO, MESSAGE) for every code:
 * NAME is qvt.h's define (its value must be CODE, which the library checks
 * when it compiles), ERRNO the host error number that maps to the code, or 0
 * when none does. QVT_ERRNO_ALIASES(X) calls X(ERRNO, NAME) for the further
 * host numbers that share a code with another. Plain C preprocessor text, so
 * that the library and the command-line tool expand the same rows; an X that
 * ignores ERRNO never needs the host's errno names. */
#ifndef QVT_ERROR_TABLE_H
#define QVT_ERROR_TABLE_H

#define QVT_ERROR_TABLE(X)                                                       \
    X(WSA_INVALID_HANDLE, 6, 0, "invalid handle")                                \
    X(WSA_NOT_ENOUGH_MEMORY, 8, 0, "not enough memory")                          \
    X(WSA_INVALID_PARAMETER, 87, 0, "invalid parameter")                         \
    X(WSAEINTR, 10004, EINTR, "interrupted call")                                \
    X(WSAEBADF, 10009, 0, "bad file handle")                                     \
    X(WSAEACCES, 10013, EACCES, "permission denied")                             \
    X(WSAEFAULT, 10014, EFAULT, "bad address")                                   \
    X(WSAEINVAL, 10022, EINVAL, "invalid argument")                              \
    X(WSAEMFILE, 10024, EMFILE, "too many open sockets")                         \
    X(WSAEWOULDBLOCK, 10035, EAGAIN, "operation would block")                    \
    X(WSAEINPROGRESS, 10036, 0, "operation now in progress")                     \
    X(WSAEALREADY, 10037, EALREADY, "operation already in progress")             \
    X(WSAENOTSOCK, 10038, ENOTSOCK, "not a socket")                              \
    X(WSAEDESTADDRREQ, 10039, EDESTADDRREQ, "destination address required")      \
    X(WSAEMSGSIZE, 10040, EMSGSIZE, "message too long")                          \
    X(WSAEPROTOTYPE, 10041, EPROTOTYPE, "wrong protocol type for socket")        \
    X(WSAENOPROTOOPT, 10042, ENOPROTOOPT, "bad protocol option")                 \
    X(WSAEPROTONOSUPPORT, 10043, EPROTONOSUPPORT, "protocol not supported")      \
    X(WSAESOCKTNOSUPPORT, 10044, ESOCKTNOSUPPORT, "socket type not supported")   \
    X(WSAEOPNOTSUPP, 10045, EOPNOTSUPP, "operation not supported")               \
    X(WSAEPFNOSUPPORT, 10046, EPFNOSUPPORT, "protocol family not supported")     \
    X(WSAEAFNOSUPPORT, 10047, EAFNOSUPPORT, "address family not supported")      \
    X(WSAEADDRINUSE, 10048, EADDRINUSE, "address already in use")                \
    X(WSAEADDRNOTAVAIL, 10049, EADDRNOTAVAIL, "cannot assign requested address") \
    X(WSAENETDOWN, 10050, ENETDOWN, "network is down")                           \
    X(WSAENETUNREACH, 10051, ENETUNREACH, "network is unreachable")              \
    X(WSAENETRESET, 10052, ENETRESET, "network dropped connection on reset")     \
    X(WSAECONNABORTED, 10053, ECONNABORTED, "connection aborted")                \
    X(WSAECONNRESET, 10054, ECONNRESET, "connection reset by peer")              \
    X(WSAENOBUFS, 10055, ENOBUFS, "no buffer space available")                   \
    X(WSAEISCONN, 10056, EISCONN, "socket is already connected")                 \
    X(WSAENOTCONN, 10057, ENOTCONN, "socket is not connected")                   \
    X(WSAESHUTDOWN, 10058, ESHUTDOWN, "cannot send after socket shutdown")       \
    X(WSAETOOMANYREFS, 10059, ETOOMANYREFS, "too many references")               \
    X(WSAETIMEDOUT, 10060, ETIMEDOUT, "connection timed out")                    \
    X(WSAECONNREFUSED, 10061, ECONNREFUSED, "connection refused")                \
    X(WSAELOOP, 10062, ELOOP, "cannot translate name")                           \
    X(WSAENAMETOOLONG, 10063, ENAMETOOLONG, "name too long")                     \
    X(WSAEHOSTDOWN, 10064, EHOSTDOWN, "host is down")                            \
    X(WSAEHOSTUNREACH, 10065, EHOSTUNREACH, "no route to host")                  \
    X(WSAENOTEMPTY, 10066, ENOTEMPTY, "directory not empty")                     \
    X(WSAEPROCLIM, 10067, 0, "too many processes")                               \
    X(WSAEUSERS, 10068, EUSERS, "user quota exceeded")                           \
    X(WSAEDQUOT, 10069, EDQUOT, "disk quota exceeded")                           \
    X(WSAESTALE, 10070, ESTALE, "stale file handle")                             \
    X(WSAEREMOTE, 10071, EREMOTE, "item is remote")                              \
    X(WSASYSNOTREADY, 10091, 0, "network subsystem is unavailable")              \
    X(WSAVERNOTSUPPORTED, 10092, 0, "socket service version not supported")      \
    X(WSANOTINITIALISED, 10093, 0, "socket service not started")                 \
    X(WSAEDISCON, 10101, 0, "graceful shutdown in progress")                     \
    X(WSAENOMORE, 10102, 0, "no more results")                                   \
    X(WSAECANCELLED, 10103, ECANCELED, "call cancelled")                         \
    X(WSASYSCALLFAILURE, 10107, 0, "system call failure")                        \
    X(WSATYPE_NOT_FOUND, 10109, 0, "class type not found")                       \
    X(WSAHOST_NOT_FOUND, 11001, 0, "host not found")                             \
    X(WSATRY_AGAIN, 11002, 0, "name server temporarily unavailable")             \
    X(WSANO_RECOVERY, 11003, 0, "name server failure")                           \
    X(WSANO_DATA, 11004, 0, "no address for that name")

/* Where the host has two numbers for one meaning. */
#define QVT_ERRNO_ALIASES(X)                                                   \
    X(EBADF, WSAENOTSOCK) /* a bad handle, as the socket service reports it */ \
    X(EPERM, WSAEACCES)   /* a raw socket without the privilege */             \
    X(ENFILE, WSAEMFILE)                                                       \
    X(EINPROGRESS, WSAEWOULDBLOCK) /* a non-blocking connect under way */      \
    X(ENODEV, WSAENETDOWN)                                                     \
    X(EPROTO, WSAECONNABORTED) /* accept of a connection that died early */    \
    X(EPIPE, WSAECONNRESET)    /* the peer went away */                        \
    X(ENOMEM, WSAENOBUFS)                                                      \
    X(ENOSYS, WSAEOPNOTSUPP)                                                   \
    X(ERANGE, WSAEFAULT) /* a caller's buffer too small */

#endif /* QVT_ERROR_TABLE_H */
