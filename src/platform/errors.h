// The host's error numbers in WSA codes: one table for errno (error_table.h),
// and the name-service codes (h_errno, getaddrinfo) beside it. And the one
// way a refusal of the library itself reports its reason.
#pragma once

#include "platform/ws.h"

namespace qvt::errors {

// A failure of the library's own (a bad argument, a name it will not look
// up): the calling thread's last error becomes code, so that it never shows
// what an earlier call left. Returns the caller's failure result.
template <typename T>
T refuse(int code, T result) {
    ws::setLastError(code);
    return result;
}
inline int refuse(int code) { return refuse(code, -1); }

// errno -> WSA code. 0 stays 0; a number the table lacks gives
// WSASYSCALLFAILURE. EAGAIN gives WSAEWOULDBLOCK and EPIPE WSAECONNRESET:
// callers that know more (blocking socket with a time-out, own shutdown)
// adjust those two themselves.
int fromErrno(int err);

// h_errno (HOST_NOT_FOUND .. NO_DATA, NETDB_INTERNAL) -> 11001..11004 or
// the errno translation for NETDB_INTERNAL.
int fromHostError(int herr, int err);

}  // namespace qvt::errors
