/* Names and meanings of the error codes that QVT_getlasterror reports. */
#include <stdarg.h>
#include <stdio.h>

#include "qvt.h"
#include "qvt_tool.h"

struct code_text {
    int code;
    const char *name;
    const char *message;
};

static const struct code_text codes[] = {
    {-1, "not started", "the library is not started"},
    {0, "no error", "no error was reported"},
    {WSA_NOT_ENOUGH_MEMORY, "WSA_NOT_ENOUGH_MEMORY", "not enough memory"},
    {WSAEINTR, "WSAEINTR", "interrupted call"},
    {WSAEBADF, "WSAEBADF", "bad file handle"},
    {WSAEACCES, "WSAEACCES", "permission denied"},
    {WSAEFAULT, "WSAEFAULT", "bad address"},
    {WSAEINVAL, "WSAEINVAL", "invalid argument"},
    {WSAEMFILE, "WSAEMFILE", "too many open sockets"},
    {WSAEWOULDBLOCK, "WSAEWOULDBLOCK", "operation would block"},
    {WSAEINPROGRESS, "WSAEINPROGRESS", "operation now in progress"},
    {WSAEALREADY, "WSAEALREADY", "operation already in progress"},
    {WSAENOTSOCK, "WSAENOTSOCK", "not a socket"},
    {WSAEDESTADDRREQ, "WSAEDESTADDRREQ", "destination address required"},
    {WSAEMSGSIZE, "WSAEMSGSIZE", "message too long"},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE", "wrong protocol type for socket"},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT", "bad protocol option"},
    {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT", "protocol not supported"},
    {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT", "socket type not supported"},
    {WSAEOPNOTSUPP, "WSAEOPNOTSUPP", "operation not supported"},
    {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT", "protocol family not supported"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", "address family not supported"},
    {WSAEADDRINUSE, "WSAEADDRINUSE", "address already in use"},
    {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL", "cannot assign requested address"},
    {WSAENETDOWN, "WSAENETDOWN", "network is down"},
    {WSAENETUNREACH, "WSAENETUNREACH", "network is unreachable"},
    {WSAENETRESET, "WSAENETRESET", "network dropped connection on reset"},
    {WSAECONNABORTED, "WSAECONNABORTED", "connection aborted"},
    {WSAECONNRESET, "WSAECONNRESET", "connection reset by peer"},
    {WSAENOBUFS, "WSAENOBUFS", "no buffer space available"},
    {WSAEISCONN, "WSAEISCONN", "socket is already connected"},
    {WSAENOTCONN, "WSAENOTCONN", "socket is not connected"},
    {WSAESHUTDOWN, "WSAESHUTDOWN", "cannot send after socket shutdown"},
    {WSAETOOMANYREFS, "WSAETOOMANYREFS", "too many references"},
    {WSAETIMEDOUT, "WSAETIMEDOUT", "connection timed out"},
    {WSAECONNREFUSED, "WSAECONNREFUSED", "connection refused"},
    {WSAELOOP, "WSAELOOP", "cannot translate name"},
    {WSAENAMETOOLONG, "WSAENAMETOOLONG", "name too long"},
    {WSAEHOSTDOWN, "WSAEHOSTDOWN", "host is down"},
    {WSAEHOSTUNREACH, "WSAEHOSTUNREACH", "no route to host"},
    {WSASYSNOTREADY, "WSASYSNOTREADY", "network subsystem is unavailable"},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", "socket service version not supported"},
    {WSANOTINITIALISED, "WSANOTINITIALISED", "socket service not started"},
    {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND", "host not found"},
    {WSATRY_AGAIN, "WSATRY_AGAIN", "name server temporarily unavailable"},
    {WSANO_RECOVERY, "WSANO_RECOVERY", "name server failure"},
    {WSANO_DATA, "WSANO_DATA", "no address for that name"},
};

static const struct code_text *find(int code) {
    size_t i;
    for (i = 0; i < sizeof codes / sizeof codes[0]; i++)
        if (codes[i].code == code) return &codes[i];
    return NULL;
}

const char *wsa_name(int code) {
    const struct code_text *c = find(code);
    return c ? c->name : "unknown";
}

const char *wsa_message(int code) {
    const struct code_text *c = find(code);
    return c ? c->message : "unknown error code";
}

void report_error(const char *cmd, int code, const char *what, ...) {
    va_list args;
    fprintf(stderr, "qvt %s: ", cmd);
    va_start(args, what);
    vfprintf(stderr, what, args);
    va_end(args);
    fprintf(stderr, " (error %d %s: %s)\n", code, wsa_name(code), wsa_message(code));
}

void report_usage_error(const char *cmd, const char *what) {
    fprintf(stderr, "qvt %s: %s; see 'qvt %s --help'\n", cmd, what, cmd);
}
