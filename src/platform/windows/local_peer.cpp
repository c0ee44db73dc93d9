// Where a datagram came in (IP_PKTINFO through WSARecvMsg, the interface's
// type from the host's interface table) and who owns the socket that sent
// it. A source address alone proves nothing: only a socket whose holder's
// token we have read is believed, and only for this user or the system.
#include "platform/local_peer.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/windows/peer_internal.h"
#include "platform/windows/ws_internal.h"
#include "platform/ws.h"

namespace qvt::localpeer {

namespace {

using namespace detail;

// ---- Arrival ----------------------------------------------------------------

std::once_flag g_recvMsgOnce;
LPFN_WSARECVMSG g_recvMsg = nullptr;

LPFN_WSARECVMSG RecvMsg(SOCKET s) {
    std::call_once(g_recvMsgOnce, [s] {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG fn = nullptr;
        DWORD got = 0;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got,
                       nullptr, nullptr) == 0)
            g_recvMsg = fn;
    });
    return g_recvMsg;
}

// Interface indices seen to be the loopback's (bit set) or not (bit clear
// and known); the host's table is asked once per index.
constexpr unsigned kKnownIndices = 64;
std::atomic<uint64_t> g_loopbackIndices{0};
std::atomic<uint64_t> g_knownIndices{0};

bool IsLoopbackInterface(ULONG index) {
    if (index == 0) return false;
    const uint64_t bit = index < kKnownIndices ? uint64_t{1} << index : 0;
    if (bit && (g_knownIndices.load(std::memory_order_relaxed) & bit))
        return (g_loopbackIndices.load(std::memory_order_relaxed) & bit) != 0;
    MIB_IF_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceIndex = index;
    if (::GetIfEntry2(&row) != NO_ERROR) return false;
    const bool loopback = row.Type == IF_TYPE_SOFTWARE_LOOPBACK;
    if (bit) {
        if (loopback) g_loopbackIndices.fetch_or(bit, std::memory_order_relaxed);
        g_knownIndices.fetch_or(bit, std::memory_order_relaxed);
    }
    return loopback;
}

bool ArrivedOnLoopback(WSAMSG* msg) {
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(msg); c; c = WSA_CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        return IsLoopbackInterface(info.ipi_ifindex);
    }
    return false;
}

// One WSARecvMsg: bytes received (the datagram's whole length on WSAEMSGSIZE
// is not known), SOCKET_ERROR with the host's error set.
int ReceiveMessage(SOCKET s, char* buf, int len, int flags, sockaddr_storage* from, int* fromLen,
                   bool* onLoopback) {
    LPFN_WSARECVMSG recvMsg = RecvMsg(s);
    if (!recvMsg) {
        ws::setLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) + 64];
    WSABUF data{static_cast<ULONG>(len), buf};
    WSAMSG msg;
    std::memset(&msg, 0, sizeof msg);
    msg.name = reinterpret_cast<sockaddr*>(from);
    msg.namelen = static_cast<int>(sizeof *from);
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    msg.dwFlags = static_cast<DWORD>(flags);
    DWORD n = 0;
    ws::detail::Waiting waiting(s);
    const int r = recvMsg(s, &msg, &n, nullptr, nullptr);
    if (r != 0 && waiting.closedMeanwhile()) return ws::detail::fail(WSAEINTR);
    if (r != 0 && ::WSAGetLastError() != WSAEMSGSIZE) return ws::detail::failLast();
    *onLoopback = ArrivedOnLoopback(&msg);
    *fromLen = msg.namelen;
    if (r != 0 || (msg.dwFlags & MSG_TRUNC) != 0) {
        ws::setLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

// ---- Owners -----------------------------------------------------------------

struct Sid {
    alignas(8) unsigned char bytes[SECURITY_MAX_SID_SIZE];
    bool valid = false;
};

// Token user of a process, or of this one.
bool TokenUser(HANDLE process, Sid* out, bool* privileged) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    alignas(8) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD len = 0;
    bool ok = ::GetTokenInformation(token, ::TokenUser, buf, sizeof buf, &len) != 0;
    if (ok) {
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
        ok = ::CopySid(sizeof out->bytes, out->bytes, sid) != 0;
        out->valid = ok;
        *privileged = ok && ::IsWellKnownSid(sid, WinLocalSystemSid);
    }
    if (ok && !*privileged) {
        // An elevated administrator counts as the system does.
        TOKEN_ELEVATION elevation{};
        if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len) &&
            elevation.TokenIsElevated) {
            alignas(8) unsigned char admins[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof admins;
            BOOL member = FALSE;
            HANDLE check = nullptr;
            if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
                ::DuplicateToken(token, SecurityIdentification, &check)) {
                *privileged = ::CheckTokenMembership(check, admins, &member) && member;
                ::CloseHandle(check);
            }
        }
    }
    ::CloseHandle(token);
    return ok;
}

const Sid& OwnSid() {
    static Sid own = [] {
        Sid s;
        bool privileged = false;
        if (!TokenUser(::GetCurrentProcess(), &s, &privileged)) s.valid = false;
        return s;
    }();
    return own;
}

// The user class of a process; kStranger when its token cannot be read.
int64_t ClassOf(DWORD pid) {
    if (pid == ::GetCurrentProcessId()) return kOwnUser;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return kStranger;
    Sid sid;
    bool privileged = false;
    const bool read = TokenUser(p, &sid, &privileged);
    ::CloseHandle(p);
    if (!read) return kStranger;
    const Sid& own = OwnSid();
    if (own.valid && ::EqualSid(const_cast<unsigned char*>(own.bytes), sid.bytes)) return kOwnUser;
    return privileged ? kPrivileged : kStranger;
}

// The least trusted of two classes decides.
int64_t Worse(int64_t a, int64_t b) {
    auto rank = [](int64_t c) { return c == kStranger ? 0 : c == kPrivileged ? 1 : 2; };
    return rank(a) <= rank(b) ? a : b;
}

bool AddressMatches(DWORD bound, const sockaddr_in& at) {
    return bound == at.sin_addr.s_addr || bound == INADDR_ANY;
}

struct Row {
    DWORD pid;
    uint64_t created;
};

// The host's tables at one local address. `relevant`: the rows that can be
// the socket in question (every datagram socket and listener there, bound
// to it or to the wildcard; for a connection, the one with that peer).
// `all`: every socket there that a process may hold, of either table and
// in any state, for the handle search, which sees a socket's name only
// (a copy of another process's handle answers nothing else on every host).
// A connection from `at` to *ignore is left out of both: our own, perhaps
// not accepted yet. False when a table could not be read.
bool ReadTable(bool udp, std::vector<char>* buf) {
    buf->resize(64 * 1024);
    for (int tries = 0;; ++tries) {
        ULONG size = static_cast<ULONG>(buf->size());
        const DWORD r = udp ? ::GetExtendedUdpTable(buf->data(), &size, FALSE, AF_INET,
                                                    UDP_TABLE_OWNER_MODULE, 0)
                            : ::GetExtendedTcpTable(buf->data(), &size, FALSE, AF_INET,
                                                    TCP_TABLE_OWNER_MODULE_ALL, 0);
        if (r == NO_ERROR) return true;
        if (r != ERROR_INSUFFICIENT_BUFFER || tries >= 4) return false;
        buf->resize(size + 16 * 1024);
    }
}

bool SamePoint(DWORD addr, DWORD port, const sockaddr_in& p) {
    return addr == p.sin_addr.s_addr && static_cast<uint16_t>(port) == p.sin_port;
}

bool TableRows(const sockaddr_in& at, const sockaddr_in* peer, const sockaddr_in* ignore,
               std::vector<Row>* relevant, size_t* all) {
    std::vector<char> buf;
    *all = 0;
    if (!ReadTable(true, &buf)) return false;
    const auto* u = reinterpret_cast<const MIB_UDPTABLE_OWNER_MODULE*>(buf.data());
    for (DWORD i = 0; i < u->dwNumEntries; ++i) {
        const auto& e = u->table[i];
        if (static_cast<uint16_t>(e.dwLocalPort) != at.sin_port ||
            !AddressMatches(e.dwLocalAddr, at))
            continue;
        ++*all;
        if (!peer)
            relevant->push_back(Row{e.dwOwningPid, static_cast<uint64_t>(e.liCreateTimestamp.QuadPart)});
    }
    if (!ReadTable(false, &buf)) return false;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& e = t->table[i];
        if (static_cast<uint16_t>(e.dwLocalPort) != at.sin_port ||
            !AddressMatches(e.dwLocalAddr, at))
            continue;
        // Nobody holds these any more.
        if (e.dwState == MIB_TCP_STATE_TIME_WAIT || e.dwState == MIB_TCP_STATE_CLOSED ||
            e.dwState == MIB_TCP_STATE_DELETE_TCB)
            continue;
        if (ignore && SamePoint(e.dwRemoteAddr, e.dwRemotePort, *ignore)) continue;
        ++*all;
        const bool listening = e.dwState == MIB_TCP_STATE_LISTEN;
        if (peer ? !listening && SamePoint(e.dwRemoteAddr, e.dwRemotePort, *peer) : listening)
            relevant->push_back(Row{e.dwOwningPid, static_cast<uint64_t>(e.liCreateTimestamp.QuadPart)});
    }
    return true;
}

// ---- The handle search, where the tables name no living process ---------

constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr size_t kMaxHandleInfo = 64u << 20;

struct HandleEntry {
    PVOID object;
    ULONG_PTR pid;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTrace;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleInfo {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry handles[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

bool HandleTable(std::vector<char>* buf) {
    static const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return false;
    buf->resize(256 * 1024);
    for (;;) {
        ULONG got = 0;
        const LONG st = query(kSystemExtendedHandleInformation, buf->data(),
                              static_cast<ULONG>(buf->size()), &got);
        if (st == 0) return buf->size() >= sizeof(HandleInfo);
        if (st != kInfoLengthMismatch || buf->size() * 2 > kMaxHandleInfo) return false;
        buf->resize(buf->size() * 2);
    }
}

// The object type of sockets (0 while unknown), learnt from one of ours.
std::atomic<int> g_socketType{-1};

void LearnSocketType(const HandleInfo* info, SOCKET probe) {
    const ULONG_PTR self = ::GetCurrentProcessId();
    for (ULONG_PTR i = 0; i < info->count; ++i)
        if (info->handles[i].pid == self && info->handles[i].handle == probe)
            g_socketType.store(info->handles[i].typeIndex, std::memory_order_relaxed);
}

// Whether s (a copy of another process's handle) is a socket bound at `at`.
bool SocketAt(SOCKET s, const sockaddr_in& at) {
    sockaddr_in a{};
    int len = sizeof a;
    return ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
           a.sin_family == AF_INET && a.sin_port == at.sin_port &&
           AddressMatches(a.sin_addr.s_addr, at);
}

struct Holder {
    DWORD pid;
    uint64_t socket;
};

// Processes of which we may read the handles that hold the socket; *blind
// when some process had to be passed over. Each found socket counted once.
bool SearchHandles(const sockaddr_in& at, std::vector<Holder>* found) {
    std::vector<char> buf;
    const bool learn = g_socketType.load(std::memory_order_relaxed) < 0;
    const SOCKET probe = learn ? ::socket(AF_INET, SOCK_DGRAM, 0) : INVALID_SOCKET;
    const bool read = HandleTable(&buf);
    if (probe != INVALID_SOCKET) ::closesocket(probe);
    if (!read) return false;
    const auto* info = reinterpret_cast<const HandleInfo*>(buf.data());
    if (probe != INVALID_SOCKET) LearnSocketType(info, probe);
    const int known = g_socketType.load(std::memory_order_relaxed);
    const USHORT socketType = known > 0 ? static_cast<USHORT>(known) : 0;
    const ULONG_PTR self = ::GetCurrentProcessId();
    ULONG_PTR openPid = 0;
    HANDLE process = nullptr;
    for (ULONG_PTR i = 0; i < info->count; ++i) {
        const HandleEntry& e = info->handles[i];
        if (socketType != 0 && e.typeIndex != socketType) continue;
        if (e.pid != openPid) {
            if (process && process != ::GetCurrentProcess()) ::CloseHandle(process);
            openPid = e.pid;
            process = e.pid == self ? ::GetCurrentProcess()
                                    : ::OpenProcess(PROCESS_DUP_HANDLE, FALSE,
                                                    static_cast<DWORD>(e.pid));
        }
        if (!process) continue;
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(e.handle), ::GetCurrentProcess(),
                               &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        const bool match = SocketAt(reinterpret_cast<SOCKET>(copy), at);
        ::CloseHandle(copy);
        if (!match) continue;
        const uint64_t id = e.object ? reinterpret_cast<uintptr_t>(e.object)
                                     : (uint64_t{static_cast<DWORD>(e.pid)} << 32) ^ e.handle;
        bool seen = false;
        for (const Holder& h : *found) seen = seen || h.socket == id;
        if (!seen) found->push_back(Holder{static_cast<DWORD>(e.pid), id});
    }
    if (process && process != ::GetCurrentProcess()) ::CloseHandle(process);
    return true;
}

uint64_t Mix(uint64_t pid, uint64_t v) { return ((pid << 40) ^ v ^ (v >> 24)) | 1; }

bool ProcessAlive(DWORD pid) {
    if (pid == 0 || pid == 4) return pid == 4;  // 0: the host named none; 4: the system
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = ::GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    ::CloseHandle(p);
    return alive;
}

}  // namespace

namespace detail {

int64_t socketOwner(const sockaddr_in& at, const sockaddr_in* peer, const sockaddr_in* ignore,
                    uint64_t* id, DWORD* pid) {
    if (id) *id = 0;
    if (pid) *pid = 0;
    std::vector<Row> rows;
    size_t all = 0;
    if (!TableRows(at, peer, ignore, &rows, &all)) return kNoOwner;
    if (rows.empty()) return kNoOwner;
    bool named = true;
    for (const Row& r : rows) named = named && ProcessAlive(r.pid);
    if (named) {
        int64_t owner = kOwnUser;
        for (const Row& r : rows) owner = Worse(owner, r.pid == 4 ? kPrivileged : ClassOf(r.pid));
        if (id) *id = Mix(rows[0].pid, rows[0].created);
        if (pid) *pid = rows[0].pid;
        return owner;
    }
    // The host does not say, or names a process that has gone: whoever holds
    // a socket at that address now must be found among the handles we may
    // inspect. The search sees names only, so it must account for every
    // socket there; one that it cannot find is someone else's.
    std::vector<Holder> found;
    if (!SearchHandles(at, &found) || found.size() < all) return kStranger;
    int64_t owner = kOwnUser;
    for (const Holder& h : found) owner = Worse(owner, ClassOf(h.pid));
    if (id) *id = Mix(found[0].pid, found[0].socket);
    if (pid) *pid = found[0].pid;
    return owner;
}

}  // namespace detail

bool trustedUser(int64_t uid) { return uid == kOwnUser || uid == kPrivileged; }
bool sameUser(int64_t uid) { return uid == kOwnUser; }

int enableArrivalInfo(SOCKET s, bool) {
    // The host gives no arrival time for a datagram: none is reported.
    DWORD on = 1;
    if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return -1;
    return RecvMsg(s) ? 0 : -1;
}

void disableArrivalTimes(SOCKET) {}

int64_t arrivalClockNs() {
    FILETIME t;
    ::GetSystemTimePreciseAsFileTime(&t);
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<int64_t>(ticks) * 100;
}

int recvFromLocal(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen,
                  bool* onLoopback, int64_t* arrivalNs) {
    *onLoopback = false;
    if (arrivalNs) *arrivalNs = 0;
    if (!ws::detail::ready()) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) {
        ws::setLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (from != nullptr && (fromlen == nullptr || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) {
        ws::setLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    int ssLen = 0;
    const int n = ReceiveMessage(s, buf, len, flags, &ss, &ssLen, onLoopback);
    if (from != nullptr && ssLen > 0) {
        const int copy = ssLen < *fromlen ? ssLen : *fromlen;
        std::memcpy(from, &ss, static_cast<size_t>(copy));
        *fromlen = copy;
    }
    return n;
}

int peekNext(SOCKET s, bool wait, sockaddr_in* from, int* len, uint8_t* first, bool* onLoopback) {
    *onLoopback = false;
    *first = 0;
    std::memset(from, 0, sizeof *from);
    if (!ws::detail::ready()) return SOCKET_ERROR;
    if (!wait) {
        WSAPOLLFD p{s, POLLRDNORM, 0};
        const int r = ::WSAPoll(&p, 1, 0);
        if (r < 0) return ws::detail::failLast();
        if (r == 0) return 0;
    }
    // The whole datagram is looked at: the host tells no length otherwise.
    static thread_local char whole[65536];
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    int ssLen = 0;
    const int n = ReceiveMessage(s, whole, sizeof whole, MSG_PEEK, &ss, &ssLen, onLoopback);
    if (n == SOCKET_ERROR) {
        if (!wait && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        return SOCKET_ERROR;
    }
    std::memcpy(from, &ss, sizeof *from);
    *len = n;
    if (n > 0) *first = static_cast<uint8_t>(whole[0]);
    return 1;
}

int64_t udpOwner(const sockaddr*, const sockaddr* remote, uint64_t* inode) {
    sockaddr_in r;
    std::memcpy(&r, remote, sizeof r);
    return detail::socketOwner(r, nullptr, nullptr, inode, nullptr);
}

}  // namespace qvt::localpeer
