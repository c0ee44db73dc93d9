// What the shared port needs of the host beyond the Winsock-style calls:
// where a datagram came in and who owns the socket that sent it, batched
// sends and the refusals they meet, a local link between contexts that can
// carry sockets, and one wait over all of these.
//
// Sockets are the service's handles; links and waiters are descriptors of
// their own kind (-1 for none) that only these calls use.
#pragma once

#include <cstdint>

#include "qvt.h"

namespace qvt::localpeer {

// ---- Who sent it ------------------------------------------------------------

inline constexpr int64_t kNoOwner = -1;

// A user is an int64 id. POSIX: the uid. Windows: a class relative to this
// process, since its users are SIDs: 1 this process's token user, 0 the
// system (LocalSystem) or an elevated administrator, 2 anyone else or a
// holder whose token could not be read (a failed look-up is never trust).
//
// The effective user of this process or root (Windows: 1 or 0): whose
// datagrams are believed.
bool trustedUser(int64_t uid);
// The effective user of this process (Windows: 1): whose port a context
// joins, and whom it links with (an owner of another user would refuse
// this one's copies).
bool sameUser(int64_t uid);

// Asks the kernel to report each datagram's incoming interface (IP_PKTINFO)
// and, with times, when it arrived (SO_TIMESTAMPNS; Windows gives no times,
// and none is reported).
int enableArrivalInfo(SOCKET s, bool times = false);
// Stops the arrival times again (the socket lives on with its owner).
void disableArrivalTimes(SOCKET s);
// Now, on the clock of the arrival times (nanoseconds).
int64_t arrivalClockNs();

// ws::recvfrom (same results and errors) that also tells whether the
// datagram came in on a loopback interface and, when asked and the socket
// reports it, when it arrived (*arrivalNs, else 0). Needs enableArrivalInfo.
int recvFromLocal(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen,
                  bool* onLoopback, int64_t* arrivalNs = nullptr);

// Looks at the next datagram without taking it: its length, source and
// first byte. wait: block as the socket does; otherwise return 0 at once
// when nothing is queued. 1 when a datagram is there, SOCKET_ERROR with the
// error set otherwise.
int peekNext(SOCKET s, bool wait, struct sockaddr_in* from, int* len, uint8_t* first,
             bool* onLoopback);

// User owning the UDP socket at remote (sockaddr_in, network order) that
// would send to local, or kNoOwner when there is none; *inode (optional)
// names that socket. Asked of the socket-diagnostics interface; on Windows
// of the host's UDP table and the owning process's token, or, where the
// table names no living process, of the handles of the processes we may
// inspect (*inode then names the socket by its holding process).
int64_t udpOwner(const struct sockaddr* local, const struct sockaddr* remote, uint64_t* inode);

// ---- Fan-out ----------------------------------------------------------------

// Queues refusals (ICMP errors) of the socket's sends for takeRefusal (on
// Windows they come as WSAECONNRESET on its receives; a host that reports
// none leaves the departures to the links and the owner's sweep).
int enableRefusals(SOCKET s);

// Sends each of n datagrams to each of count destinations in as few calls
// as the kernel allows, destination by destination so that each gets its
// datagrams in order and in one run. Returns how many went out (a refusal
// pending from an earlier send is cleared, not counted as a failure).
int sendToEach(SOCKET s, const char* const* bufs, const int* lens, int n,
               const struct sockaddr_in* to, int count);

// One refused destination from the error queue: 1 and *to, 0 when none.
int takeRefusal(SOCKET s, struct sockaddr_in* to);

// Up to count datagrams at once (non-blocking socket). Each buffer has
// room for size bytes; lens[i] gets the length, from[i] the source. A
// datagram longer than size is dropped. Returns the number read, 0 when
// none is waiting.
int recvMany(SOCKET s, char* const* bufs, int size, int* lens, struct sockaddr_in* from, int count);

// ---- Local link -------------------------------------------------------------
//
// A sequenced-packet socket in the abstract local namespace named from the
// shared port. Only peers of this process's user are kept (SO_PEERCRED).
// Windows: a loopback TCP connection to 127.0.0.1 at the shared port's
// number carrying whole messages; sockets travel as WSADuplicateSocketW
// records for the peer's process, keeping the mode they had; the
// peer's holder must be of this user, as udpOwner finds it.

int linkListen(uint16_t portNet);   // non-blocking listener or -1
int linkConnect(uint16_t portNet);  // connected, non-blocking, or -1
int linkAccept(int listener);       // -1 when none is waiting
void linkClose(int link);
// One message with sockets and, when passedLink is not -1, a link (a
// listener) attached; -1 when it could not go.
int linkSend(int link, const void* data, int len, const SOCKET* sockets, int count, int passedLink);
// >0 bytes read (sockets received go to *sockets, their number to *count, a
// link to *passedLink, else -1), 0 when the peer has gone, -1 when nothing
// is waiting.
int linkReceive(int link, void* data, int len, SOCKET* sockets, int maxSockets, int* count,
                int* passedLink);
// Waits up to timeoutMs for link to become readable; true when it did.
bool linkWait(int link, int timeoutMs);

// ---- Waiting ----------------------------------------------------------------

int waiterCreate();  // -1 on failure
void waiterClose(int waiter);
// Watches a socket or a link for input (and errors) under tag.
int waiterAddSocket(int waiter, SOCKET s, uint32_t tag);
int waiterAddLink(int waiter, int link, uint32_t tag);
void waiterRemoveSocket(int waiter, SOCKET s);
void waiterRemoveLink(int waiter, int link);
// Tags of what is ready, at most max; 0 after timeoutMs, -1 on failure.
int waiterWait(int waiter, uint32_t* tags, int max, int timeoutMs);

}  // namespace qvt::localpeer
