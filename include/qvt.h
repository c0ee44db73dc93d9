/**
 * @file qvt.h
 * The one exported header of libqvt.
 *
 * A flat C interface over the socket service for management software of
 * network printers and scanners. Values at this boundary are Winsock's
 * (families, levels, options, error codes); where the host's own headers
 * already use a name with another value or layout, ours carries a WS_ prefix,
 * so a C caller can include this header together with <sys/socket.h>.
 *
 * Every function below states its contract: what it returns, what its
 * failure sets as the calling thread's last error (read with
 * QVT_getlasterror), whether and how long it may block, and which threads
 * may call it. A failure sets a code of its own, so the last error never
 * shows what an earlier call left; a call that succeeds leaves the last
 * error as it was. Before QVT_startup the calls that need the library refuse
 * without a code, and QVT_getlasterror returns -1.
 */
#ifndef QVT_H
#define QVT_H

#include <stdint.h>
#if defined(_WIN32)
/* Windows: the socket records and SOCKET are Winsock's own. */
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>      /* struct hostent, servent, protoent (the host's own) */
#include <netinet/in.h> /* struct sockaddr_in */
#include <sys/socket.h> /* struct sockaddr */
#endif

#if defined(_WIN32)
#if defined(QVT_BUILDING_LIBRARY)
#define QVT_API __declspec(dllexport)
#elif defined(QVT_STATIC)
#define QVT_API
#else
#define QVT_API __declspec(dllimport)
#endif
#elif defined(QVT_BUILDING_LIBRARY)
#define QVT_API __attribute__((visibility("default")))
#else
#define QVT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Socket handles and special values ---------------------------------- */

#if !defined(_WIN32)
/* Unsigned 32-bit handle; never 0 for a real socket. On Windows it is
   Winsock's own SOCKET, INVALID_SOCKET and SOCKET_ERROR. */
typedef uint32_t SOCKET;
#define INVALID_SOCKET ((SOCKET)0xFFFFFFFFu)
#define SOCKET_ERROR (-1)
#endif

/* ---- Address families, socket types, protocols (Winsock values) --------- */

#define WS_AF_UNSPEC 0
#define WS_AF_INET 2
#define WS_AF_IPX 6
#define WS_AF_INET6 23

#define WS_SOCK_STREAM 1
#define WS_SOCK_DGRAM 2
#define WS_SOCK_RAW 3
#define WS_SOCK_RDM 4
#define WS_SOCK_SEQPACKET 5

#define WS_IPPROTO_IP 0
#define WS_IPPROTO_ICMP 1
#define WS_IPPROTO_TCP 6
#define WS_IPPROTO_UDP 17
#define WS_IPPROTO_RAW 255

#define NSPROTO_IPX 1000
#define NSPROTO_SPX 1256
#define NSPROTO_SPXII 1257

/* ---- Option levels and options ----------------------------------------- */

#define WS_SOL_SOCKET 0xFFFF
#define WS_SO_DEBUG 0x0001
#define WS_SO_ACCEPTCONN 0x0002
#define WS_SO_REUSEADDR 0x0004
#define WS_SO_KEEPALIVE 0x0008
#define WS_SO_DONTROUTE 0x0010
#define WS_SO_BROADCAST 0x0020
#define WS_SO_LINGER 0x0080
#define WS_SO_OOBINLINE 0x0100
#define WS_SO_DONTLINGER ((int)(~WS_SO_LINGER))
#define WS_SO_SNDBUF 0x1001
#define WS_SO_RCVBUF 0x1002
#define WS_SO_SNDTIMEO 0x1005
#define WS_SO_RCVTIMEO 0x1006
#define WS_SO_ERROR 0x1007
#define WS_SO_TYPE 0x1008

#define WS_IP_OPTIONS 1
#define WS_IP_HDRINCL 2
#define WS_IP_TOS 3
#define WS_IP_TTL 4
#define WS_IP_MULTICAST_IF 9
#define WS_IP_MULTICAST_TTL 10
#define WS_IP_MULTICAST_LOOP 11
#define WS_IP_ADD_MEMBERSHIP 12
#define WS_IP_DROP_MEMBERSHIP 13

#define WS_TCP_NODELAY 0x0001

/* ioctlsocket commands: signed 32-bit, as Winsock's long. */
#define WS_FIONBIO ((int32_t)0x8004667Eu)
#define WS_FIONREAD ((int32_t)0x4004667Fu)
#define WS_SIOCATMARK ((int32_t)0x40047307u)

/* send/recv flags and shutdown directions. */
#define WS_MSG_OOB 0x1
#define WS_MSG_PEEK 0x2
#define WS_MSG_DONTROUTE 0x4
#define WS_MSG_WAITALL 0x8
#if !defined(_WIN32) /* Winsock defines these with the same values */
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#endif

#define WS_SOMAXCONN 0x7FFFFFFF
#define WS_INADDR_ANY 0x00000000u
#define WS_INADDR_NONE 0xFFFFFFFFu
#define WS_INADDR_BROADCAST 0xFFFFFFFFu
#define WS_INADDR_LOOPBACK 0x7F000001u

/* ---- Error codes (returned by QVT_getlasterror) -------------------------- */

#if !defined(_WIN32) /* on Windows, Winsock's own (the same values) */

#define WSA_INVALID_HANDLE 6
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSA_INVALID_PARAMETER 87
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAENOMORE 10102
#define WSAECANCELLED 10103
#define WSASYSCALLFAILURE 10107
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#endif

/* ---- Records that cross the boundary ------------------------------------ */

#define WS_FD_SETSIZE 64

#if defined(_WIN32)
/* Winsock's own records; the library's fd_set holds 64 handles. */
#if FD_SETSIZE != WS_FD_SETSIZE
#error "qvt.h needs Winsock's default FD_SETSIZE (64): the library's fd_set has that size"
#endif
typedef fd_set WS_fd_set;
typedef struct timeval WS_timeval;
#else
/* Winsock layout: a count and the member handles, in order. */
typedef struct WS_fd_set {
    uint32_t fd_count;
    SOCKET fd_array[WS_FD_SETSIZE];
} WS_fd_set;

typedef struct WS_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
} WS_timeval;
#endif

/* The IPX form of the 16-byte socket address record (14 bytes used). */
typedef struct WS_sockaddr_ipx {
    uint16_t sa_family; /* WS_AF_IPX */
    uint8_t sa_netnum[4];
    uint8_t sa_nodenum[6];
    uint16_t sa_socket; /* network byte order */
} WS_sockaddr_ipx;

typedef struct WS_ip_mreq {
    uint32_t imr_multiaddr; /* network byte order */
    uint32_t imr_interface;
} WS_ip_mreq;

/* Winsock's linger record (two 16-bit fields). */
typedef struct WS_linger {
    uint16_t l_onoff;
    uint16_t l_linger;
} WS_linger;

typedef struct VersionInfo {
    uint32_t size; /* set by the caller: bytes provided */
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
    uint32_t build; /* written only when size >= 20 */
} VersionInfo;

/* Address classes returned by QVT_GetTokenType. */
#define QVT_TOKEN_NONE 0
#define QVT_TOKEN_IPX 1
#define QVT_TOKEN_IPV4 2
#define QVT_TOKEN_MAC 3
#define QVT_TOKEN_HOSTNAME 4

/* Opaque records the library allocates and the caller holds. */
typedef struct SharedPortContext SharedPortContext;
typedef struct SocketStream SocketStream;
typedef struct ParamList ParamList;

/* A channel of two buffered streams over one connected socket. */
typedef struct StreamChannel {
    SOCKET socket;
    SocketStream *input;
    SocketStream *output;
    ParamList *params;
} StreamChannel;

/* ---- Library life cycle ------------------------------------------------- */

/** @name Library life cycle
 *  Start-up and clean-up count: every successful start-up needs one clean-up.
 *  They must not run at the same time as each other or as any other call.
 *  @{ */

/** Starts the library: the first start-up starts the socket service, reads
 *  the settings (writing missing defaults back) and probes the protocols;
 *  later ones only count.
 *  @return 0, or the socket service's start-up error code, or
 *          WSA_NOT_ENOUGH_MEMORY or WSAEMFILE when a settings file that is
 *          there could not be read for want of memory or descriptors (then
 *          the library stays as it was).
 *  @errors nothing: the calling thread's last error is left as it was.
 *  @blocks briefly, while the first start-up reads the settings file.
 *  @threads one at a time, never beside another call of the library. */
QVT_API int32_t QVT_startup(void);
/** Undoes one start-up; the last one empties the host cache and stops the
 *  socket service.
 *  @return 0, or -1 when the library is not started.
 *  @errors nothing.
 *  @blocks no.
 *  @threads one at a time, never beside another call of the library. */
QVT_API int32_t QVT_cleanup(void);
/** Start-up without the settings and the protocol probe.
 *  @return 0, or the socket service's start-up error code.
 *  @errors nothing.
 *  @blocks no.
 *  @threads one at a time, never beside another call of the library. */
QVT_API int32_t _QVT_startup(void);
/** Clean-up without emptying the host cache.
 *  @return -1 when not started, 0 while start-ups remain, else the socket
 *          service's stop result (0 or SOCKET_ERROR).
 *  @errors nothing.
 *  @blocks no.
 *  @threads one at a time, never beside another call of the library. */
QVT_API int32_t _QVT_cleanup(void);
/** Does nothing: sends never raise SIGPIPE in the host process.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API void QVT_MaskSigPipeErrors(void);
/** Fills the version record (3.0.50, build 166 when size is at least 20).
 *  No start-up needed.
 *  @return 1 when filled or when info is null; 0 when info->size is below 16
 *          (nothing written).
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API int32_t QVT_Version(VersionInfo *info);
/** Whether the host speaks the family of a method, as the first start-up's
 *  probe found. No start-up needed.
 *  @return 1 or 0; 0 also for a null or unknown method.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API int32_t QVT_GetHostSupportedProtocol(const char *method);
/** @} */

/* ---- Socket calls ------------------------------------------------------- */

/** @name Socket calls
 *  Wrappers of the socket service's calls, values in Winsock terms. Before
 *  start-up each fails at once and sets nothing (QVT_getlasterror then gives
 *  -1). A failure of the service sets its WSA code, read with
 *  QVT_getlasterror on the same thread; a successful call leaves it as it was.
 *  Any thread may call them; one socket follows the usual rules of sharing a
 *  socket between threads.
 *  @{ */

/** Shuts down one or both directions (SD_RECEIVE, SD_SEND, SD_BOTH).
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_shutdown(SOCKET s, int how);
/** Creates a socket (WS_AF_*, WS_SOCK_*, protocol).
 *  @return the handle, or INVALID_SOCKET.
 *  @errors the socket service's code (WSAEAFNOSUPPORT for IPX on this host,
 *          WSAEACCES for a raw socket without the privilege).
 *  @blocks no.
 *  @threads any. */
QVT_API SOCKET QVT_socket(int family, int type, int protocol);
/** Closes a socket.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code (WSAENOTSOCK for a stale handle).
 *  @blocks no (a lingering close waits as SO_LINGER says).
 *  @threads any. */
QVT_API int QVT_closesocket(SOCKET s);
/** Sends all len bytes, in as many sends as the socket takes. Refused while
 *  the socket has an exceptional condition pending.
 *  @return len, fewer when the service stopped taking bytes, or SOCKET_ERROR
 *          when none was sent.
 *  @errors WSAEINVAL for a len below 1; WSAENOTCONN after a failed connect;
 *          WSAEOPNOTSUPP while urgent data waits to be read; otherwise the
 *          socket service's code.
 *  @blocks on a blocking socket until the bytes are taken (or SO_SNDTIMEO).
 *  @threads any. */
QVT_API int QVT_send(SOCKET s, const char *buf, int len, int flags);
/** Sends one datagram to an address (16-byte record).
 *  @return the bytes sent, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks on a blocking socket until the datagram is taken.
 *  @threads any. */
QVT_API int _QVT_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                        int tolen);
/** Receives once. Refused while the socket has an exceptional condition
 *  pending.
 *  @return the bytes received, 0 when the peer closed, or SOCKET_ERROR.
 *  @errors as QVT_send for a pending condition; otherwise the socket
 *          service's code (WSAEMSGSIZE for a datagram longer than len,
 *          WSAETIMEDOUT after SO_RCVTIMEO).
 *  @blocks on a blocking socket until data arrives (or SO_RCVTIMEO).
 *  @threads any. */
QVT_API int QVT_recv(SOCKET s, char *buf, int len, int flags);
/** Receives once and tells the sender.
 *  @return the bytes received, 0 when the peer closed, or SOCKET_ERROR.
 *  @errors the socket service's code (WSAEMSGSIZE for a datagram longer than
 *          len, WSAEFAULT for a record smaller than the family's).
 *  @blocks on a blocking socket until data arrives (or SO_RCVTIMEO).
 *  @threads any. */
QVT_API int QVT_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                         int *fromlen);
/** Lets a stream socket accept connections.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_listen(SOCKET s, int backlog);
/** Accepts one connection.
 *  @return the new socket, or INVALID_SOCKET.
 *  @errors the socket service's code.
 *  @blocks on a blocking socket until a connection arrives.
 *  @threads any. */
QVT_API SOCKET QVT_accept(SOCKET s, struct sockaddr *addr, int *addrlen);
/** Connects to an address.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code (WSAEWOULDBLOCK while a non-blocking
 *          connect goes on, WSAECONNREFUSED, WSAETIMEDOUT).
 *  @blocks on a blocking socket until connected or refused (the system's
 *          connect time-out).
 *  @threads any. */
QVT_API int QVT_connect(SOCKET s, const struct sockaddr *addr, int addrlen);
/** Binds a socket to a local address.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_bind(SOCKET s, const struct sockaddr *addr, int addrlen);
/** Waits until a socket of the sets is ready; nfds is ignored.
 *  @return the number of ready sockets (the sets keep those), 0 on time-out,
 *          or SOCKET_ERROR.
 *  @errors the socket service's code (WSAEINVAL when every set is null).
 *  @blocks up to timeout; without limit when timeout is null.
 *  @threads any. */
QVT_API int QVT_select(int nfds, WS_fd_set *readfds, WS_fd_set *writefds, WS_fd_set *exceptfds,
                       const WS_timeval *timeout);
/** Reads a socket option (Winsock levels, names and shapes).
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
/** Sets a socket option (Winsock levels, names and shapes).
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
/** Socket control (WS_FIONBIO, WS_FIONREAD, WS_SIOCATMARK). It makes no
 *  start-up test of its own: before start-up the socket service refuses.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code (WSANOTINITIALISED before start-up).
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_ioctlsocket(SOCKET s, int32_t cmd, uint32_t *argp);
/** The address of a socket's peer.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code (WSAENOTCONN without a peer).
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_getpeername(SOCKET s, struct sockaddr *addr, int *addrlen);
/** The local address of a socket.
 *  @return 0, or SOCKET_ERROR.
 *  @errors the socket service's code.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_getsockname(SOCKET s, struct sockaddr *addr, int *addrlen);
/** The calling thread's last error: the code of its last failed call.
 *  @return the WSA code (0 when no call failed yet), or -1 while the library
 *          is not started.
 *  @errors nothing; reading does not clear it.
 *  @blocks no.
 *  @threads any; each thread has its own. */
QVT_API int QVT_getlasterror(void);
/** Looks up an address with the name service, without the library's policy,
 *  into the caller's record (a shallow copy: its texts stay in the calling
 *  thread's storage until its next lookup).
 *  @return out, or null.
 *  @errors WSAEFAULT for a null out; otherwise the name service's code
 *          (WSAHOST_NOT_FOUND ... WSANO_DATA).
 *  @blocks for as long as the name service takes.
 *  @threads any. */
QVT_API struct hostent *_QVT_gethostbyaddr(const char *addr, int len, int type,
                                           struct hostent *out);
/** Looks up a name with the name service, without the library's policy (see
 *  _QVT_gethostbyaddr for the copy).
 *  @return out, or null.
 *  @errors WSAEFAULT for a null out; otherwise the name service's code.
 *  @blocks for as long as the name service takes.
 *  @threads any. */
QVT_API struct hostent *_QVT_gethostbyname(const char *name, struct hostent *out);
/** This host's name.
 *  @return 0, or SOCKET_ERROR.
 *  @errors WSAEFAULT for a null buffer or one too short for the name.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_gethostname(char *name, int namelen);
/** Looks up a service by port (host byte order) into the caller's record
 *  (shallow copy, as _QVT_gethostbyaddr).
 *  @return out, or null.
 *  @errors WSAEFAULT for a null out; otherwise the service's code.
 *  @blocks while the services database is read.
 *  @threads any. */
QVT_API struct servent *QVT_getservbyport(int port, const char *proto, struct servent *out);
/** Looks up a service by name into the caller's record (shallow copy).
 *  @return out, or null.
 *  @errors WSAEFAULT for a null out; otherwise the service's code.
 *  @blocks while the services database is read.
 *  @threads any. */
QVT_API struct servent *QVT_getservbyname(const char *name, const char *proto, struct servent *out);
/** Looks up a protocol by number into the caller's record (shallow copy).
 *  @return out, or null.
 *  @errors WSAEFAULT for a null out; otherwise the service's code.
 *  @blocks while the protocols database is read.
 *  @threads any. */
QVT_API struct protoent *QVT_getprotobynumber(int number, struct protoent *out);
/** Looks up a protocol by name into the caller's record (shallow copy).
 *  @return out, or null.
 *  @errors WSAEFAULT for a null out; otherwise the service's code.
 *  @blocks while the protocols database is read.
 *  @threads any. */
QVT_API struct protoent *QVT_getprotobyname(const char *name, struct protoent *out);
/** Writes the dotted text of an address (network order) into buf, cut to
 *  buflen - 1 characters and always ended by a NUL.
 *  @return buf, or null.
 *  @errors WSAEFAULT for a null buf or a buflen below 1.
 *  @blocks no.
 *  @threads any. */
QVT_API char *QVT_inet_ntoa(uint32_t addr, char *buf, int buflen);
/** The address (network order) of a dotted text ("a.b.c.d", and the shorter
 *  and octal or hexadecimal forms).
 *  @return the address, or WS_INADDR_NONE, which is also the value of
 *          "255.255.255.255".
 *  @errors WSAEFAULT for a null text, WSAEINVAL for a text that is no
 *          address; the broadcast text sets nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API uint32_t QVT_inet_addr(const char *cp);
/** Host to network byte order, widened to 32 bits. No start-up needed.
 *  @return the converted value.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API uint32_t QVT_htons(uint16_t v);
/** Network to host byte order, widened to 32 bits. No start-up needed.
 *  @return the converted value.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API uint32_t QVT_ntohs(uint16_t v);
/** Host to network byte order. No start-up needed.
 *  @return the converted value.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API uint32_t QVT_htonl(uint32_t v);
/** Network to host byte order. No start-up needed.
 *  @return the converted value.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API uint32_t QVT_ntohl(uint32_t v);
/** Empties a set (a null set is left alone). No start-up needed.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any; a set is the caller's. */
QVT_API void QVT_FD_ZERO(WS_fd_set *set);
/** Adds a socket to a set, once; a full set (64) stays as it is.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any; a set is the caller's. */
QVT_API void QVT_FD_SET(SOCKET s, WS_fd_set *set);
/** Takes a socket out of a set; the others keep their order.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any; a set is the caller's. */
QVT_API void QVT_FD_CLR(SOCKET s, WS_fd_set *set);
/** Whether a socket is in a set.
 *  @return non-zero when it is; 0 otherwise and for a null set.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_FD_ISSET(SOCKET s, WS_fd_set *set);
/** @} */

/* ---- Addressing --------------------------------------------------------- */

/** @name Addressing
 *  Methods, address texts, and name resolution under the DNSLookup setting,
 *  with a host cache that remembers answers and failures for ten minutes.
 *  @{ */

/** Family, type, protocol and port of a method ("printtcp", "snmpudp", ...,
 *  any case). Methods with three ports take portIndex 0 to 3 (0 and 1 both
 *  name the first). Out-pointers left null are skipped.
 *  @return 0, or -1.
 *  @errors nothing before start-up; WSAEFAULT for a null method, WSAEINVAL
 *          for an unknown method or a port index out of range.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_GetSocketInfoByMethod(const char *method, int portIndex, int32_t *family,
                                      int32_t *type, int32_t *protocol, int32_t *port);
/** The notation of an address text (QVT_TOKEN_*). No start-up needed.
 *  @return QVT_TOKEN_IPX, _IPV4, _MAC, _HOSTNAME, or QVT_TOKEN_NONE (also for
 *          a null text); this is a class, not a failure.
 *  @errors nothing.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVT_GetTokenType(const char *text);
/** Fills a 16-byte socket address from a text, a family (WS_AF_INET or
 *  WS_AF_IPX; another family gets only its number) and a port (host order,
 *  its low 16 bits). Host names go through the host cache.
 *  @return 0, or -1.
 *  @errors nothing before start-up; WSAEFAULT for a null text or record;
 *          WSAHOST_NOT_FOUND for a text that names no address (a bad dotted
 *          or IPX text, an empty one); for a host name, what
 *          QVT_HostCacheRetrieval sets.
 *  @blocks for a host name not in the cache, as long as the name service
 *          takes.
 *  @threads any. */
QVT_API int QVT_FillAddr(const char *text, int family, int port, struct sockaddr *addr);
/** Looks up a name under the library's policy: refused while the DNSLookup
 *  setting is off and for 0.0.0.0 and the devices' factory address; after a
 *  name-service failure lookups pause for 60 seconds ("127.0.0.1" excepted).
 *  A dotted text the service does not know is looked up as an address.
 *  @return out, or null.
 *  @errors WSAEFAULT for a null name or out; WSAHOST_NOT_FOUND when the
 *          policy refuses; WSATRY_AGAIN during the pause; otherwise the name
 *          service's code.
 *  @blocks for as long as the name service takes.
 *  @threads any. */
QVT_API struct hostent *QVT_gethostbyname(const char *name, struct hostent *out, void *spare);
/** Looks up an address under the library's policy (as QVT_gethostbyname; the
 *  first four bytes of addr count).
 *  @return out, or null.
 *  @errors as QVT_gethostbyname.
 *  @blocks for as long as the name service takes.
 *  @threads any. */
QVT_API struct hostent *QVT_gethostbyaddr(const char *addr, int len, int type, struct hostent *out,
                                          void *spare);
/** Answers by address or by name from the host cache, asking the policy's
 *  lookup on a miss; the answer, failures included, is kept ten minutes.
 *  @return 0 with the address and canonical name stored (for the pointers
 *          given), or -1 with nothing stored.
 *  @errors WSAEFAULT without an address and a name; WSAHOST_NOT_FOUND for an
 *          empty name and for a failure the cache remembers; WSANO_DATA for a
 *          record without an IPv4 address; WSAENOBUFS for memory; otherwise
 *          what the lookup set.
 *  @blocks on a miss, for as long as the name service takes (the cache is
 *          not held meanwhile).
 *  @threads any. */
QVT_API int QVT_HostCacheRetrieval(const uint32_t *address, const char *name, char *nameBuf,
                                   uint32_t nameBufSize, uint32_t *addressOut);
/** @} */

/* ---- Endpoints ---------------------------------------------------------- */

/** @name Endpoints
 *  Ready-made sockets. A failure closes whatever the call had opened and keeps
 *  the reason of the step that failed.
 *  @{ */

/** A socket of a method bound to the port on every local address,
 *  non-blocking when asked.
 *  @return the socket, or INVALID_SOCKET.
 *  @errors as QVT_GetSocketInfoByMethod, QVT_socket, QVT_ioctlsocket and
 *          QVT_bind (WSAEADDRINUSE for a port in use).
 *  @blocks no.
 *  @threads any. */
QVT_API SOCKET QVT_SetupListenSocket(const char *method, int port, int nonBlocking);
/** QVT_SetupListenSocket for "udp".
 *  @return the socket, or INVALID_SOCKET.
 *  @errors as QVT_SetupListenSocket.
 *  @blocks no.
 *  @threads any. */
QVT_API SOCKET QVT_SetupUDPListenSocket(int port, int nonBlocking);
/** QVT_SetupListenSocket for "tcp", listening.
 *  @return the socket, or INVALID_SOCKET.
 *  @errors as QVT_SetupListenSocket and QVT_listen.
 *  @blocks no.
 *  @threads any. */
QVT_API SOCKET QVT_SetupTCPListenSocket(int port, int nonBlocking);
/** A socket of a method connected to an address text (null: "localhost")
 *  and a port.
 *  @return the socket, or INVALID_SOCKET.
 *  @errors as QVT_GetSocketInfoByMethod, QVT_FillAddr, QVT_socket and
 *          QVT_connect.
 *  @blocks in the name lookup of a host name and until connected or refused.
 *  @threads any. */
QVT_API SOCKET QVT_SetupConnectSocket(const char *method, const char *address, int port);
/** QVT_SetupConnectSocket for "tcp".
 *  @return the socket, or INVALID_SOCKET.
 *  @errors as QVT_SetupConnectSocket.
 *  @blocks as QVT_SetupConnectSocket.
 *  @threads any. */
QVT_API SOCKET QVT_SetupTCPConnectSocket(const char *address, int port);
/** QVT_SetupConnectSocket for "udp" (a connected datagram socket).
 *  @return the socket, or INVALID_SOCKET.
 *  @errors as QVT_SetupConnectSocket.
 *  @blocks in the name lookup of a host name.
 *  @threads any. */
QVT_API SOCKET QVT_SetupUDPConnectSocket(const char *address, int port);
/** @} */

/* ---- Device probes ------------------------------------------------------ */

/** @name Device probes
 *  The MAC-addressed send and the echoes. An echo sends its request up to
 *  tries times (0: once) and waits up to timeoutMs (0: 1000) after each.
 *  @{ */

/** Sends a datagram; to a device still at the factory-default address or at
 *  0.0.0.0 it first sets up a neighbour entry and a host route for the MAC
 *  address (0.0.0.0 goes out as a broadcast, its entries removed after).
 *  The MAC address is six bytes as on the wire, or null.
 *  @return the bytes sent, or -1.
 *  @errors nothing before start-up; WSAEADDRNOTAVAIL for such a device
 *          without a (non-zero) MAC address; WSAEACCES while the
 *          ArpRouteExecution setting is off; WSAEHOSTUNREACH when the entries
 *          could not be made; otherwise what _QVT_sendto sets.
 *  @blocks while the neighbour and route commands run, and as _QVT_sendto.
 *  @threads any; MAC-addressed sends of the process take turns. */
QVT_API int QVT_sendto_addrORmac(SOCKET s, const char *buf, int len, int flags, struct sockaddr *to,
                                 int tolen, const unsigned char *mac);
/** Tests whether a device answers: IPX addresses with the IPX diagnostic
 *  echo, others with the ICMP echo, or with the SNMP echo when the host
 *  refuses a raw socket.
 *  @return 0 with the response time stored (when responseMs is given), or -1.
 *  @errors as the echo that ran; WSAEFAULT for a null address.
 *  @blocks up to tries x timeoutMs, plus a name lookup.
 *  @threads any. */
QVT_API int QVT_ping(const char *address, const unsigned char *mac, int tries, uint32_t timeoutMs,
                     uint32_t *responseMs);
/** The ICMP echo on the caller's socket (raw or ICMP datagram socket).
 *  @return 0 with the response time stored, or -1.
 *  @errors as QVT_FillAddr for the address; WSAEINVAL for negative tries;
 *          what a send, wait or receive set; WSAETIMEDOUT when no try was
 *          answered.
 *  @blocks up to tries x timeoutMs.
 *  @threads any; one socket per echo. */
QVT_API int _QVT_icmpping(SOCKET s, const char *address, const unsigned char *mac, int tries,
                          uint32_t timeoutMs, uint32_t *responseMs);
/** The SNMP echo: a GetNext request under the community to port 161.
 *  @return 0 with the response time stored, or -1.
 *  @errors WSAEFAULT for a null community; WSAEINVAL for a community too
 *          long for any request; otherwise as _QVT_icmpping.
 *  @blocks up to tries x timeoutMs.
 *  @threads any; one socket per echo. */
QVT_API int _QVT_snmpping(SOCKET s, const char *community, const char *address,
                          const unsigned char *mac, int tries, uint32_t timeoutMs,
                          uint32_t *responseMs);
/** The IPX diagnostic echo to a node's diagnostic socket.
 *  @return 0 with the response time stored, or -1.
 *  @errors WSAEINVAL for the all-networks address FFFFFFFF; otherwise as
 *          _QVT_icmpping.
 *  @blocks up to tries x timeoutMs.
 *  @threads any; one socket per echo. */
QVT_API int _QVT_diagping(SOCKET s, const char *address, const unsigned char *mac, int tries,
                          uint32_t timeoutMs, uint32_t *responseMs);
/** @} */

/* ---- Fleet probes: one device, many devices, target lists --------------- */

/* Which echoes a probe uses (QVT_ProbeDevice, QVT_ProbeDevices). */
#define QVT_ECHO_DEFAULT 0 /* as QVT_ping: ICMP, SNMP where no ICMP socket can be
                              made (with the SnmpCommunity setting), IPX for IPX
                              addresses */
#define QVT_ECHO_ICMP 1
#define QVT_ECHO_SNMP 2
#define QVT_ECHO_BOTH 3 /* ICMP and SNMP at once; the first answer counts */
#define QVT_ECHO_IPX 4  /* only ever reported: the IPX diagnostic echo */

/* What answered. */
#define QVT_ANSWER_NONE 0
#define QVT_ANSWER_ECHO_REPLY 1 /* ICMP echo reply */
#define QVT_ANSWER_ICMP_ERROR 2 /* an ICMP error quoting our request */
#define QVT_ANSWER_SNMP 3       /* an SNMP response */
#define QVT_ANSWER_IPX 4        /* an IPX diagnostic answer */

/* The state of a probed device. */
#define QVT_PROBE_ALIVE 0    /* echo reply, SNMP or IPX answer */
#define QVT_PROBE_REJECTED 1 /* an ICMP error from the device or on its way */
#define QVT_PROBE_SILENT 2   /* nothing within every try */
#define QVT_PROBE_ERROR 3    /* the probe could not be made (see error) */

#define QVT_PROBE_ADDRESS_TEXT 32
#define QVT_PROBE_OID_TEXT 128
#define QVT_PROBE_VALUE_TEXT 256

/* The outcome of probing one device. Texts are NUL-terminated, cut to fit. */
typedef struct QVT_ProbeResult {
    int32_t state;    /* QVT_PROBE_... */
    int32_t answer;   /* QVT_ANSWER_... */
    int32_t echo;     /* QVT_ECHO_ICMP, _SNMP or _IPX that answered; 0 none */
    int32_t icmpType; /* QVT_ANSWER_ICMP_ERROR: type and code of the error */
    int32_t icmpCode;
    int32_t ttl;      /* IP TTL of the answer, -1 when not known */
    uint32_t rttUs;   /* round trip from the send of the answered request */
    int32_t error;    /* 0, or the WSA code: WSAETIMEDOUT when silent; for a
                         rejection WSAECONNREFUSED (port unreachable),
                         WSAENETUNREACH or WSAEHOSTUNREACH; else the failure */
    int32_t requests; /* requests sent */
    char answeredBy[QVT_PROBE_ADDRESS_TEXT]; /* address that answered, dotted */
    char oid[QVT_PROBE_OID_TEXT];     /* SNMP: first variable binding, dotted */
    char value[QVT_PROBE_VALUE_TEXT]; /* SNMP: its value as text */
} QVT_ProbeResult;

/* Called on the probing thread while QVT_ProbeDevices runs, at most every
   100 ms and once at the end: done of total devices have their result. */
typedef void (*QVT_ProbeProgress)(void *context, uint32_t done, uint32_t total);

typedef struct QVT_ProbeOptions {
    int32_t tries;        /* requests per echo and device; 0 means 1 */
    uint32_t timeoutMs;   /* wait after each request; 0 means 1000 */
    int32_t echoes;       /* QVT_ECHO_DEFAULT, _ICMP, _SNMP or _BOTH */
    const char *community; /* SNMP community; null: the SnmpCommunity setting */
    int32_t rate;         /* requests per second; 0 no limit; -1 the ProbeRate
                             setting (default 1000) */
    QVT_ProbeProgress progress; /* or null */
    void *context;              /* handed to progress */
} QVT_ProbeOptions;

/** @name Fleet probes
 *  Probes that share the process's probe engine: one ICMP and one UDP socket
 *  opened at the first probe and closed at the final clean-up, whose answers
 *  each reach the request they belong to, never another caller's.
 *  @{ */

/** Probes one device. address: any address text (IPv4, host name, IPX,
 *  MAC); mac: its six MAC bytes for a device without a usable address, or
 *  null; tries 0 means 1, timeoutMs 0 means 1000; echoes: QVT_ECHO_...;
 *  community: for SNMP, null for the SnmpCommunity setting. The result is
 *  filled on every path.
 *  @return 0 when the device answered (state QVT_PROBE_ALIVE), else -1.
 *  @errors result->error, also set as the last error: WSAETIMEDOUT when
 *          silent; WSAECONNREFUSED, WSAENETUNREACH or WSAEHOSTUNREACH when
 *          rejected; WSAEFAULT for a null result or address; WSAEINVAL for
 *          a try count below 0, an unknown echo or an address that names no
 *          device; WSAEACCES when
 *          the chosen echo has no socket; WSANOTINITIALISED before start-up;
 *          else the code of the failed send or lookup.
 *  @blocks up to tries x timeoutMs, plus name resolution and the commands of
 *          a MAC-addressed send.
 *  @threads any, also while others probe. */
QVT_API int QVT_ProbeDevice(const char *address, const unsigned char *mac, int tries,
                            uint32_t timeoutMs, int echoes, const char *community,
                            QVT_ProbeResult *result);

/** Probes count devices concurrently: results[i] for addresses[i], each
 *  filled as by QVT_ProbeDevice (without MAC addresses). At most 65536
 *  requests are in flight at once, sent at options->rate; memory grows with
 *  count alone. options may be null (the defaults above).
 *  @return the number of devices that answered, or -1 when the probe could
 *          not start.
 *  @errors WSANOTINITIALISED before start-up; WSAEFAULT for null addresses
 *          or results with a count; WSAEINVAL for a try count below 0 or an
 *          unknown echo;
 *          WSAENOBUFS when memory is exhausted; each device's own failure is
 *          in its record only.
 *  @blocks about count / rate seconds plus tries x timeoutMs, plus name
 *          resolution of host names; progress is called on this thread.
 *  @threads any, concurrently with other probes. */
QVT_API int QVT_ProbeDevices(const char *const *addresses, uint32_t count,
                             const QVT_ProbeOptions *options, QVT_ProbeResult *results);

/** Expands a target into address texts: a CIDR range "a.b.c.d/n" (n from
 *  8 to 32: every address of it, in order), an IPv4, IPX or MAC address
 *  text, else the name of a file with one target per line ('#' starts a
 *  comment; ranges allowed), else a host name. The texts go NUL-terminated
 *  one after the other into buffer; *needed gets the bytes they take and
 *  *count their number, also when they do not fit.
 *  @return 0, or -1.
 *  @errors WSAENOBUFS when size is below *needed (size 0 asks for it);
 *          WSAEFAULT for null arguments; WSAEINVAL for a malformed range or
 *          a file with a line that is no target (the last error reads -1
 *          before start-up).
 *  @blocks only while it reads the file.
 *  @threads any. */
QVT_API int QVT_ExpandTargets(const char *target, char *buffer, uint32_t size, uint32_t *needed,
                              uint32_t *count);

/** Finds SNMP agents: one GetNext request for 0.1 under community (null:
 *  the SnmpCommunity setting) to 255.255.255.255 and to each of the
 *  targetCount targets (an address text, or a CIDR range, asked at its
 *  broadcast address), then every answer for timeoutMs (0 means 1000). Each
 *  answering address is listed once, in the order of arrival, as state
 *  QVT_PROBE_ALIVE, answer QVT_ANSWER_SNMP with its first binding: up to
 *  capacity records into results; *count gets how many agents answered,
 *  also beyond capacity.
 *  @return 0, or -1.
 *  @errors WSANOTINITIALISED before start-up; WSAEFAULT for null arguments;
 *          WSAEINVAL for a bad target (nothing is sent then); WSAEACCES without a UDP
 *          socket; WSAENOBUFS when memory is exhausted; the code of the
 *          failed send when no request could be sent.
 *  @blocks for timeoutMs.
 *  @threads any, also while others probe. */
QVT_API int QVT_DiscoverAgents(const char *community, const char *const *targets,
                               uint32_t targetCount, uint32_t timeoutMs, QVT_ProbeResult *results,
                               uint32_t capacity, uint32_t *count);
/** @} */

/* ---- Shared UDP port ---------------------------------------------------- */

/** @name Shared UDP port
 *  Several clients, in one process or several, on one UDP port: the client
 *  that owns the port forwards what arrives to every registered client.
 *  @{ */

/** Joins the shared port with a datagram socket of the caller's, optionally
 *  in a multicast group, and starts the context's receiver thread.
 *  @return 0 with *context set, or -1 with *context null.
 *  @errors WSAEFAULT for a null context; WSAEINVAL for a port outside 1 to
 *          65535, one whose registry port (port + 10000, modulo 65536) is 0,
 *          or a socket that is not a datagram socket; WSAENOBUFS when no
 *          thread or memory could be had; otherwise the
 *          socket service's code.
 *  @blocks up to half a second when another client takes the port at the
 *          same moment.
 *  @threads any. */
QVT_API int QVT_BindToSharedPort(SOCKET s, int port, const char *group,
                                 SharedPortContext **context);
/** Leaves the shared port (handing it over when owner), stops and joins the
 *  receiver thread and frees the context; the caller's socket stays open.
 *  @return 0, or -1 for a null context.
 *  @errors WSAEFAULT for a null context.
 *  @blocks until the receiver thread has ended (it is woken at once).
 *  @threads any, once per context, not beside another call on it. */
QVT_API int QVT_UnbindFromSharedPort(SharedPortContext *context);
/** The caller's socket of a context.
 *  @return the socket, or INVALID_SOCKET for a null context.
 *  @errors WSAEFAULT for a null context.
 *  @blocks no.
 *  @threads any. */
QVT_API SOCKET QVT_GetSocketSharedPort(SharedPortContext *context);
/** Receives one datagram for the context; a forwarded one reports its first
 *  sender.
 *  @return the bytes received, or -1.
 *  @errors WSAEFAULT for a null context or buffer, or an address without its
 *          length; otherwise as QVT_recvfrom.
 *  @blocks as QVT_recvfrom on the caller's socket.
 *  @threads one reader per context at a time. */
QVT_API int QVT_RecvFromSharedPort(SharedPortContext *context, char *buf, uint32_t len, int flags,
                                   struct sockaddr *from, int *fromlen);
/** QVT_RecvFromSharedPort without the sender.
 *  @return the bytes received, or -1.
 *  @errors as QVT_RecvFromSharedPort.
 *  @blocks as QVT_recvfrom on the caller's socket.
 *  @threads one reader per context at a time. */
QVT_API int QVT_RecvSharedPort(SharedPortContext *context, char *buf, uint32_t len, int flags);
/** @} */

/* ---- Socket streams ----------------------------------------------------- */

/** @name Socket streams
 *  Two buffered streams (input and output) over one connected socket. A
 *  stream keeps the first error it meets (QVTS_GetError; 9999 stands for a
 *  code of 0, as at the end of data) and then ends for good. A call that
 *  moves less than asked sets the stream's reason as the last error: its
 *  first error (WSAEDISCON for the end of data), WSAESHUTDOWN for a stream
 *  closed without one, WSAEINVAL for a stream of the other direction. A
 *  channel and its streams are used by one thread at a time.
 *  @{ */

/** Opens a channel over a connected socket with buffers of the given sizes
 *  (1 to 2^31 - 1 bytes) and an empty parameter list. The socket stays the
 *  caller's.
 *  @return 0 with the channel (and the streams and list, where asked) handed
 *          out, or -1.
 *  @errors WSAEFAULT for a null channel; WSAEINVAL for a size of 0 or too
 *          large; WSAENOBUFS for memory.
 *  @blocks no.
 *  @threads any. */
QVT_API int QVTS_Open(SOCKET s, uint32_t inputSize, uint32_t outputSize, StreamChannel **channel,
                      SocketStream **input, SocketStream **output, char ***params);
/** Closes the output stream (flushing it), frees the channel and sets
 *  *channel to null; a null or empty channel is left alone.
 *  @errors as QVTS_fclose, for the flush.
 *  @blocks as the flush's sends.
 *  @threads the channel's one thread. */
QVT_API void QVTS_Finish(StreamChannel **channel);
/** Replaces the parameter list with an empty one; the streams stay as they
 *  are.
 *  @errors WSAENOBUFS when no list could be made (*params null).
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API void QVTS_Reset(StreamChannel **channel, char ***params);
/** Appends a copy of a text to a parameter list; without memory the list
 *  stays as it was.
 *  @errors WSAENOBUFS when the text was not added.
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API void QVTS_PutParam(ParamList *list, const char *text);
/** The first error the stream met.
 *  @return the WSA code, 9999 for a code of 0, 0 while none; -1 for a null
 *          stream.
 *  @errors WSAEFAULT for a null stream.
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API int QVTS_GetError(SocketStream *stream);
/** The stream's receive time-out in milliseconds (0: no limit).
 *  @return 0, or -1.
 *  @errors WSAEFAULT for a null stream or out-pointer.
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API int QVTS_GetTimeout(SocketStream *stream, uint32_t *timeoutMs);
/** Sets the longest wait for data before each refill (0: no limit).
 *  @return 0, or -1.
 *  @errors WSAEFAULT for a null stream.
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API int QVTS_SetTimeout(SocketStream *stream, uint32_t timeoutMs);
/** Whether the socket shows no exceptional condition; a condition found ends
 *  the stream.
 *  @return 1, or 0 (also for a null or ended stream).
 *  @errors nothing of its own; a failed poll sets the service's code.
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API int QVTS_IsWritable(SocketStream *stream);
/** Gives an output stream a buffer of another size (512 to 2^31 - 1),
 *  flushing what it holds first.
 *  @return 0, or -1.
 *  @errors WSAEFAULT for a null stream; WSAEINVAL for an input stream or a
 *          size out of range; the stream's reason for an ended stream;
 *          WSAENOBUFS for memory; as QVTS_fflush for the flush.
 *  @blocks as the flush's sends.
 *  @threads the channel's one thread. */
QVT_API int QVTS_SetBufferSize(SocketStream *stream, uint32_t size);
/** Sends what the output stream holds.
 *  @return 0 (also for a null, input or ended stream), or -1 when the flush
 *          ended the stream.
 *  @errors the stream's reason: the code of the failed send.
 *  @blocks as the sends.
 *  @threads the channel's one thread. */
QVT_API int QVTS_fflush(SocketStream *stream);
/** Closes a stream (an output stream is flushed first); it stays allocated
 *  until QVTS_Finish.
 *  @return 0, or -1 when the stream has an error (or is null).
 *  @errors WSAEFAULT for a null stream; otherwise the stream's reason.
 *  @blocks as the flush's sends.
 *  @threads the channel's one thread. */
QVT_API int QVTS_fclose(SocketStream *stream);
/** Reads count elements of size bytes.
 *  @return the number of whole elements read; 0 also for a null argument.
 *  @errors WSAEFAULT for a null stream or buffer; WSAEINVAL when
 *          size x count exceeds 32 bits; for a short count the stream's
 *          reason.
 *  @blocks up to the stream's time-out for each refill (no limit at 0).
 *  @threads the channel's one thread. */
QVT_API uint32_t QVTS_fread(void *dst, uint32_t size, uint32_t count, SocketStream *stream);
/** Writes count elements of size bytes.
 *  @return the number of whole elements taken; 0 also for a null argument.
 *  @errors as QVTS_fread.
 *  @blocks as the sends of each flush.
 *  @threads the channel's one thread. */
QVT_API uint32_t QVTS_fwrite(const void *src, uint32_t size, uint32_t count, SocketStream *stream);
/** Reads one byte.
 *  @return the byte (0 to 255), or -1 at the end or for a null stream.
 *  @errors WSAEFAULT for a null stream; at the end the stream's reason.
 *  @blocks up to the stream's time-out for a refill.
 *  @threads the channel's one thread. */
QVT_API int QVTS_getc(SocketStream *stream);
/** Reads a line: up to size - 1 bytes, through the first line feed, ended by
 *  a NUL.
 *  @return dst, or null when nothing was read (or for a bad argument).
 *  @errors WSAEFAULT for a null buffer or stream; WSAEINVAL for a size below
 *          1; at the end the stream's reason.
 *  @blocks up to the stream's time-out for each refill.
 *  @threads the channel's one thread. */
QVT_API char *QVTS_fgets(char *dst, int size, SocketStream *stream);
/** Whether the stream has ended (end of data, an error, a time-out, closed).
 *  @return -1 when ended (or null), 0 otherwise.
 *  @errors WSAEFAULT for a null stream.
 *  @blocks no.
 *  @threads the channel's one thread. */
QVT_API int QVTS_feof(SocketStream *stream);
/** Writes one byte.
 *  @return the byte written (0 to 255), or -1.
 *  @errors WSAEFAULT for a null stream; otherwise the stream's reason.
 *  @blocks as the sends of a flush.
 *  @threads the channel's one thread. */
QVT_API int QVTS_fputc(int c, SocketStream *stream);
/** Writes a text without its NUL.
 *  @return the number of bytes taken; 0 also for a null argument.
 *  @errors WSAEFAULT for a null text or stream; for a short count the
 *          stream's reason.
 *  @blocks as the sends of each flush.
 *  @threads the channel's one thread. */
QVT_API uint32_t QVTS_fputs(const char *text, SocketStream *stream);
/** Writes formatted text. The format language is printf's, narrowed (see
 *  README.md, "Formatted stream output").
 *  @return the number of bytes written, or -1.
 *  @errors WSAEFAULT for a null stream or format; WSAEINVAL for a format the
 *          language refuses; WSAENOBUFS for memory; on an ended stream the
 *          stream's reason.
 *  @blocks as the sends of each flush.
 *  @threads the channel's one thread. */
QVT_API int QVTS_fprintf(SocketStream *stream, const char *format, ...);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QVT_H */
