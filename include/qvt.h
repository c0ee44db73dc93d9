/*
 * qvt.h - the one exported header of libqvt.
 *
 * A flat C interface over the socket service for management software of
 * network printers and scanners. Values at this boundary are Winsock's
 * (families, levels, options, error codes); where the host's own headers
 * already use a name with another value or layout, ours carries a WS_ prefix,
 * so a C caller can include this header together with <sys/socket.h>.
 *
 * Results: 0 for success and -1 for failure unless a function says otherwise;
 * the reason for a failed socket call is read with QVT_getlasterror().
 */
#ifndef QVT_H
#define QVT_H

#include <netdb.h>      /* struct hostent, servent, protoent (the host's own) */
#include <netinet/in.h> /* struct sockaddr_in */
#include <stdint.h>
#include <sys/socket.h> /* struct sockaddr */

#if defined(QVT_BUILDING_LIBRARY)
#define QVT_API __attribute__((visibility("default")))
#else
#define QVT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Socket handles and special values ---------------------------------- */

/* Unsigned 32-bit handle; never 0 for a real socket. */
typedef uint32_t SOCKET;
#define INVALID_SOCKET ((SOCKET)0xFFFFFFFFu)
#define SOCKET_ERROR (-1)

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
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WS_SOMAXCONN 0x7FFFFFFF
#define WS_INADDR_ANY 0x00000000u
#define WS_INADDR_NONE 0xFFFFFFFFu
#define WS_INADDR_BROADCAST 0xFFFFFFFFu
#define WS_INADDR_LOOPBACK 0x7F000001u

/* ---- Error codes (returned by QVT_getlasterror) -------------------------- */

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

/* ---- Records that cross the boundary ------------------------------------ */

#define WS_FD_SETSIZE 64

/* Winsock layout: a count and the member handles, in order. */
typedef struct WS_fd_set {
    uint32_t fd_count;
    SOCKET fd_array[WS_FD_SETSIZE];
} WS_fd_set;

typedef struct WS_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
} WS_timeval;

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

QVT_API int32_t QVT_startup(void);
QVT_API int32_t QVT_cleanup(void);
QVT_API int32_t _QVT_startup(void);
QVT_API int32_t _QVT_cleanup(void);
QVT_API void QVT_MaskSigPipeErrors(void);
QVT_API int32_t QVT_Version(VersionInfo *info);
QVT_API int32_t QVT_GetHostSupportedProtocol(const char *method);

/* ---- Socket calls ------------------------------------------------------- */

QVT_API int QVT_shutdown(SOCKET s, int how);
QVT_API SOCKET QVT_socket(int family, int type, int protocol);
QVT_API int QVT_closesocket(SOCKET s);
QVT_API int QVT_send(SOCKET s, const char *buf, int len, int flags);
QVT_API int _QVT_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                        int tolen);
QVT_API int QVT_recv(SOCKET s, char *buf, int len, int flags);
QVT_API int QVT_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                         int *fromlen);
QVT_API int QVT_listen(SOCKET s, int backlog);
QVT_API SOCKET QVT_accept(SOCKET s, struct sockaddr *addr, int *addrlen);
QVT_API int QVT_connect(SOCKET s, const struct sockaddr *addr, int addrlen);
QVT_API int QVT_bind(SOCKET s, const struct sockaddr *addr, int addrlen);
QVT_API int QVT_select(int nfds, WS_fd_set *readfds, WS_fd_set *writefds, WS_fd_set *exceptfds,
                       const WS_timeval *timeout);
QVT_API int QVT_getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
QVT_API int QVT_setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
QVT_API int QVT_ioctlsocket(SOCKET s, int32_t cmd, uint32_t *argp);
QVT_API int QVT_getpeername(SOCKET s, struct sockaddr *addr, int *addrlen);
QVT_API int QVT_getsockname(SOCKET s, struct sockaddr *addr, int *addrlen);
QVT_API int QVT_getlasterror(void);
QVT_API struct hostent *_QVT_gethostbyaddr(const char *addr, int len, int type,
                                           struct hostent *out);
QVT_API struct hostent *_QVT_gethostbyname(const char *name, struct hostent *out);
QVT_API int QVT_gethostname(char *name, int namelen);
QVT_API struct servent *QVT_getservbyport(int port, const char *proto, struct servent *out);
QVT_API struct servent *QVT_getservbyname(const char *name, const char *proto, struct servent *out);
QVT_API struct protoent *QVT_getprotobynumber(int number, struct protoent *out);
QVT_API struct protoent *QVT_getprotobyname(const char *name, struct protoent *out);
QVT_API char *QVT_inet_ntoa(uint32_t addr, char *buf, int buflen);
QVT_API uint32_t QVT_inet_addr(const char *cp);
QVT_API uint32_t QVT_htons(uint16_t v);
QVT_API uint32_t QVT_ntohs(uint16_t v);
QVT_API uint32_t QVT_htonl(uint32_t v);
QVT_API uint32_t QVT_ntohl(uint32_t v);
QVT_API void QVT_FD_ZERO(WS_fd_set *set);
QVT_API void QVT_FD_SET(SOCKET s, WS_fd_set *set);
QVT_API void QVT_FD_CLR(SOCKET s, WS_fd_set *set);
QVT_API int QVT_FD_ISSET(SOCKET s, WS_fd_set *set);

/* ---- Addressing --------------------------------------------------------- */

QVT_API int QVT_GetSocketInfoByMethod(const char *method, int portIndex, int32_t *family,
                                      int32_t *type, int32_t *protocol, int32_t *port);
QVT_API int QVT_GetTokenType(const char *text);
QVT_API int QVT_FillAddr(const char *text, int family, int port, struct sockaddr *addr);
QVT_API struct hostent *QVT_gethostbyname(const char *name, struct hostent *out, void *spare);
QVT_API struct hostent *QVT_gethostbyaddr(const char *addr, int len, int type, struct hostent *out,
                                          void *spare);
QVT_API int QVT_HostCacheRetrieval(const uint32_t *address, const char *name, char *nameBuf,
                                   uint32_t nameBufSize, uint32_t *addressOut);

/* ---- Endpoints ---------------------------------------------------------- */

QVT_API SOCKET QVT_SetupListenSocket(const char *method, int port, int nonBlocking);
QVT_API SOCKET QVT_SetupUDPListenSocket(int port, int nonBlocking);
QVT_API SOCKET QVT_SetupTCPListenSocket(int port, int nonBlocking);
QVT_API SOCKET QVT_SetupConnectSocket(const char *method, const char *address, int port);
QVT_API SOCKET QVT_SetupTCPConnectSocket(const char *address, int port);
QVT_API SOCKET QVT_SetupUDPConnectSocket(const char *address, int port);

/* ---- Device probes ------------------------------------------------------ */

/* mac: six bytes as on the wire, or null. */
QVT_API int QVT_sendto_addrORmac(SOCKET s, const char *buf, int len, int flags, struct sockaddr *to,
                                 int tolen, const unsigned char *mac);
QVT_API int QVT_ping(const char *address, const unsigned char *mac, int tries, uint32_t timeoutMs,
                     uint32_t *responseMs);
QVT_API int _QVT_icmpping(SOCKET s, const char *address, const unsigned char *mac, int tries,
                          uint32_t timeoutMs, uint32_t *responseMs);
QVT_API int _QVT_snmpping(SOCKET s, const char *community, const char *address,
                          const unsigned char *mac, int tries, uint32_t timeoutMs,
                          uint32_t *responseMs);
QVT_API int _QVT_diagping(SOCKET s, const char *address, const unsigned char *mac, int tries,
                          uint32_t timeoutMs, uint32_t *responseMs);

/* ---- Shared UDP port ---------------------------------------------------- */

QVT_API int QVT_BindToSharedPort(SOCKET s, int port, const char *group,
                                 SharedPortContext **context);
QVT_API int QVT_UnbindFromSharedPort(SharedPortContext *context);
QVT_API SOCKET QVT_GetSocketSharedPort(SharedPortContext *context);
QVT_API int QVT_RecvFromSharedPort(SharedPortContext *context, char *buf, uint32_t len, int flags,
                                   struct sockaddr *from, int *fromlen);
QVT_API int QVT_RecvSharedPort(SharedPortContext *context, char *buf, uint32_t len, int flags);

/* ---- Socket streams ----------------------------------------------------- */

QVT_API int QVTS_Open(SOCKET s, uint32_t inputSize, uint32_t outputSize, StreamChannel **channel,
                      SocketStream **input, SocketStream **output, char ***params);
QVT_API void QVTS_Finish(StreamChannel **channel);
QVT_API void QVTS_Reset(StreamChannel **channel, char ***params);
QVT_API void QVTS_PutParam(ParamList *list, const char *text);
QVT_API int QVTS_GetError(SocketStream *stream);
QVT_API int QVTS_GetTimeout(SocketStream *stream, uint32_t *timeoutMs);
QVT_API int QVTS_SetTimeout(SocketStream *stream, uint32_t timeoutMs);
QVT_API int QVTS_IsWritable(SocketStream *stream);
QVT_API int QVTS_SetBufferSize(SocketStream *stream, uint32_t size);
QVT_API int QVTS_fflush(SocketStream *stream);
QVT_API int QVTS_fclose(SocketStream *stream);
QVT_API uint32_t QVTS_fread(void *dst, uint32_t size, uint32_t count, SocketStream *stream);
QVT_API uint32_t QVTS_fwrite(const void *src, uint32_t size, uint32_t count, SocketStream *stream);
QVT_API int QVTS_getc(SocketStream *stream);
QVT_API char *QVTS_fgets(char *dst, int size, SocketStream *stream);
QVT_API int QVTS_feof(SocketStream *stream);
QVT_API int QVTS_fputc(int c, SocketStream *stream);
QVT_API uint32_t QVTS_fputs(const char *text, SocketStream *stream);
/* The format language is printf's, narrowed (see README.md, "Formatted
   stream output"). */
QVT_API int QVTS_fprintf(SocketStream *stream, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif /* QVT_H */
