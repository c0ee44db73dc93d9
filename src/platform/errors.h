// The host's error numbers in WSA codes: one table for errno, and the
// name-service codes (h_errno, getaddrinfo) beside it.
#pragma once

namespace qvt::errors {

// errno -> WSA code. 0 stays 0; a number the table lacks gives
// WSASYSCALLFAILURE. EAGAIN gives WSAEWOULDBLOCK and EPIPE WSAECONNRESET:
// callers that know more (blocking socket with a time-out, own shutdown)
// adjust those two themselves.
int fromErrno(int err);

// h_errno (HOST_NOT_FOUND .. NO_DATA, NETDB_INTERNAL) -> 11001..11004 or
// the errno translation for NETDB_INTERNAL.
int fromHostError(int herr, int err);

// getaddrinfo result -> WSA code (EAI_SYSTEM looks at err).
int fromAddrInfo(int eai, int err);

}  // namespace qvt::errors
