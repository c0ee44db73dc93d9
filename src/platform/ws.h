// Winsock-style socket service over the host's sockets.
//
// Everything above src/platform/ reaches the network only through these
// calls. Values in and out are the interface's (Winsock) values: families,
// levels, options, flags, fd_set/timeval layouts and WSA error codes; the
// translation to and from the host lives behind this header alone.
#pragma once

#include <cstdint>

#include "qvt.h"

namespace qvt::ws {

// Start-up count of the service itself, as Winsock keeps one. Every call
// below made while it is 0 fails with WSANOTINITIALISED.
int startup(uint16_t version);  // 0, or a WSA start-up error code
// 0, or SOCKET_ERROR when not started. The last one closes every socket the
// service made (not those a caller brought): their handles are stale.
int cleanup();

// Last error of the calling thread, in WSA codes. A successful call leaves it.
int lastError();
void setLastError(int code);

SOCKET socket(int family, int type, int protocol);
// Wakes the socket's waiters in other threads first: their select reports
// it, a blocking call fails with WSAEINTR.
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int bind(SOCKET s, const struct sockaddr* addr, int len);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* len);
int connect(SOCKET s, const struct sockaddr* addr, int len);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
// nfds is ignored, as on Winsock. Built on poll(): any descriptor number
// works. A socket with urgent data pending is reported in exceptfds (in
// readfds with SO_OOBINLINE), as is a failed non-blocking connect; a stream
// that is not connected is neither readable nor writable.
int select(int nfds, WS_fd_set* readfds, WS_fd_set* writefds, WS_fd_set* exceptfds,
           const WS_timeval* timeout);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int ioctlsocket(SOCKET s, int32_t cmd, uint32_t* argp);
int getpeername(SOCKET s, struct sockaddr* addr, int* len);
int getsockname(SOCKET s, struct sockaddr* addr, int* len);
int gethostname(char* name, int len);

// Lookups return records in storage of the calling thread, reused by its next
// lookup of the same kind; null on failure with 11001..11004 or another code.
struct hostent* gethostbyname(const char* name);
struct hostent* gethostbyaddr(const char* addr, int len, int type);
struct servent* getservbyport(int port, const char* proto);
struct servent* getservbyname(const char* name, const char* proto);
struct protoent* getprotobynumber(int number);
struct protoent* getprotobyname(const char* name);
char* inet_ntoa(uint32_t addr);  // thread-local text
uint32_t inet_addr(const char* text);

// Membership test over the interface's fd_set layout.
int fdIsSet(SOCKET s, const WS_fd_set* set);

}  // namespace qvt::ws
