// Who holds a loopback socket, for the shared port's trust decisions and
// its local links: the host's connection tables name the owning process,
// and where they name none (or a process that has gone, whose socket lives
// on in a duplicate) the handles of the processes we may inspect are
// searched for it. Only a process whose token we read decides anything.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstdint>

namespace qvt::localpeer::detail {

// The user classes of local_peer.h: these are the int64 ids on Windows.
inline constexpr int64_t kPrivileged = 0;  // LocalSystem or an elevated administrator
inline constexpr int64_t kOwnUser = 1;     // this process's token user
inline constexpr int64_t kStranger = 2;    // anyone else, or a holder we cannot inspect

// The user class of whoever holds the socket at `at` (127.x, or bound to
// the wildcard): with peer null, each datagram socket (or, with listener,
// each listener) there, the least trusted deciding; else the connection
// from `at` to peer. A connection to *ignore (optional) is not counted.
// kNoOwner (-1) when the host knows no such socket. *id (optional) names
// the socket by its holder (the host names no socket across processes),
// *pid (optional) a process that holds it.
int64_t socketOwner(const sockaddr_in& at, const sockaddr_in* peer, const sockaddr_in* ignore,
                    bool listener, uint64_t* id, DWORD* pid);

// Links are sockets of their own (loopback TCP) behind small numbers; the
// waiter watches their sockets, and a message already read in whole.
SOCKET linkSocket(int link);  // INVALID_SOCKET when no such link
bool linkPending(int link);   // a whole message, or the hang-up, waits in memory

}  // namespace qvt::localpeer::detail
