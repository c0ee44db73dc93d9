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
    const int r = recvMsg(s, &msg, &n, nullptr, nullptr);
    if (r != 0 && ::WSAGetLastError() != WSAEMSGSIZE) return SOCKET_ERROR;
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

// Rows of the host's tables for the socket in question: the most specific
// binding only (a datagram from 127.0.0.1 left the socket bound there, if
// there is one). False when the table could not be read.
bool TableRows(int type, const sockaddr_in& at, const sockaddr_in* peer, std::vector<Row>* rows) {
    const bool udp = type == SOCK_DGRAM;
    std::vector<char> buf(16 * 1024);
    for (int tries = 0;; ++tries) {
        ULONG size = static_cast<ULONG>(buf.size());
        const DWORD r = udp ? ::GetExtendedUdpTable(buf.data(), &size, FALSE, AF_INET,
                                                    UDP_TABLE_OWNER_MODULE, 0)
                            : ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET,
                                                    TCP_TABLE_OWNER_MODULE_ALL, 0);
        if (r == NO_ERROR) break;
        if (r != ERROR_INSUFFICIENT_BUFFER || tries >= 4) return false;
        buf.resize(size + 4096);
    }
    std::vector<Row> exact, wildcard;
    auto add = [&](DWORD addr, DWORD pid, LARGE_INTEGER created) {
        if (!AddressMatches(addr, at)) return;
        (addr == at.sin_addr.s_addr ? exact : wildcard)
            .push_back(Row{pid, static_cast<uint64_t>(created.QuadPart)});
    };
    if (udp) {
        const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_MODULE*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& e = t->table[i];
            if (static_cast<uint16_t>(e.dwLocalPort) == at.sin_port)
                add(e.dwLocalAddr, e.dwOwningPid, e.liCreateTimestamp);
        }
    } else {
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& e = t->table[i];
            if (static_cast<uint16_t>(e.dwLocalPort) != at.sin_port) continue;
            const bool listening = e.dwState == MIB_TCP_STATE_LISTEN;
            if (peer ? (listening || e.dwRemoteAddr != peer->sin_addr.s_addr ||
                        static_cast<uint16_t>(e.dwRemotePort) != peer->sin_port)
                     : !listening)
                continue;
            add(e.dwLocalAddr, e.dwOwningPid, e.liCreateTimestamp);
        }
    }
    *rows = exact.empty() ? wildcard : exact;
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

// The object type of sockets, learnt from one of our own.
USHORT SocketType(const HandleInfo* info) {
    static std::atomic<int> known{-1};
    const int k = known.load(std::memory_order_relaxed);
    if (k >= 0) return static_cast<USHORT>(k);
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET) return 0;
    USHORT type = 0;
    const ULONG_PTR self = ::GetCurrentProcessId();
    for (ULONG_PTR i = 0; i < info->count; ++i)
        if (info->handles[i].pid == self && info->handles[i].handle == probe)
            type = info->handles[i].typeIndex;
    ::closesocket(probe);
    // The table was read before the probe existed: ask again next time.
    if (type != 0) known.store(type, std::memory_order_relaxed);
    return type;
}

bool SocketMatches(SOCKET s, int type, const sockaddr_in& at, const sockaddr_in* peer) {
    int t = 0, len = sizeof t;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&t), &len) != 0 || t != type)
        return false;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        a.sin_port != at.sin_port || !AddressMatches(a.sin_addr.s_addr, at))
        return false;
    sockaddr_in p{};
    len = sizeof p;
    const bool connected = ::getpeername(s, reinterpret_cast<sockaddr*>(&p), &len) == 0;
    if (type == SOCK_STREAM)
        return peer ? connected && p.sin_addr.s_addr == peer->sin_addr.s_addr &&
                          p.sin_port == peer->sin_port
                    : !connected;
    return true;
}

struct Holder {
    DWORD pid;
    uint64_t socket;
};

// Processes of which we may read the handles that hold the socket; *blind
// when some process had to be passed over. Each found socket counted once.
bool SearchHandles(int type, const sockaddr_in& at, const sockaddr_in* peer,
                   std::vector<Holder>* found) {
    std::vector<char> buf;
    if (!HandleTable(&buf)) return false;
    const auto* info = reinterpret_cast<const HandleInfo*>(buf.data());
    const USHORT socketType = SocketType(info);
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
        const bool match = SocketMatches(reinterpret_cast<SOCKET>(copy), type, at, peer);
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

int64_t socketOwner(int type, const sockaddr_in& at, const sockaddr_in* peer, uint64_t* id,
                    DWORD* pid) {
    if (id) *id = 0;
    if (pid) *pid = 0;
    std::vector<Row> rows;
    if (!TableRows(type, at, peer, &rows)) return kNoOwner;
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
    // the socket now must be found among the handles we may inspect. A
    // socket the host lists but we cannot find is someone else's.
    std::vector<Holder> found;
    if (!SearchHandles(type, at, peer, &found) || found.size() < rows.size()) return kStranger;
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
    if (!wait) {
        WSAPOLLFD p{s, POLLRDNORM, 0};
        const int r = ::WSAPoll(&p, 1, 0);
        if (r < 0) return SOCKET_ERROR;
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
    return detail::socketOwner(SOCK_DGRAM, r, nullptr, inode, nullptr);
}

}  // namespace qvt::localpeer
