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
int ReceiveMessage(const ws::detail::Sock& sock, char* buf, int len, int flags,
                   sockaddr_storage* from, int* fromLen, bool* onLoopback) {
    const SOCKET s = sock.s;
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
    ws::detail::Waiting waiting(sock);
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

// What we know of processes we have asked about, with a handle each, so
// that a process id cannot pass to another process while it is cached.
struct Known {
    DWORD pid;
    HANDLE process;
    int64_t userClass;
};
constexpr size_t kMaxKnown = 64;
std::mutex g_knownLock;
std::vector<Known> g_known;

bool Running(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// The user class of a process; kStranger when its token cannot be read.
int64_t ClassOf(DWORD pid) {
    if (pid == ::GetCurrentProcessId()) return kOwnUser;
    std::lock_guard<std::mutex> lock(g_knownLock);
    for (size_t i = 0; i < g_known.size(); ++i) {
        if (g_known[i].pid != pid) continue;
        if (Running(g_known[i].process)) return g_known[i].userClass;
        ::CloseHandle(g_known[i].process);
        g_known.erase(g_known.begin() + static_cast<long>(i));
        break;
    }
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!p) return kStranger;
    Sid sid;
    bool privileged = false;
    int64_t userClass = kStranger;
    if (TokenUser(p, &sid, &privileged)) {
        const Sid& own = OwnSid();
        if (own.valid && ::EqualSid(const_cast<unsigned char*>(own.bytes), sid.bytes))
            userClass = kOwnUser;
        else if (privileged)
            userClass = kPrivileged;
    }
    if (!Running(p)) {
        ::CloseHandle(p);
        return kStranger;  // gone meanwhile: its sockets may live on elsewhere
    }
    if (g_known.size() >= kMaxKnown) {
        ::CloseHandle(g_known.front().process);
        g_known.erase(g_known.begin());
    }
    g_known.push_back(Known{pid, p, userClass});
    return userClass;
}

// Whether the host's tables name a process that still runs (a socket of a
// process that has gone lives on in a duplicate elsewhere, under its id).
bool ProcessAlive(DWORD pid) {
    if (pid == 0 || pid == 4) return pid == 4;  // 0: the host named none; 4: the system
    if (pid == ::GetCurrentProcessId()) return true;
    {
        std::lock_guard<std::mutex> lock(g_knownLock);
        for (const Known& k : g_known)
            if (k.pid == pid && Running(k.process)) return true;
    }
    HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!p) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool alive = Running(p);
    ::CloseHandle(p);
    return alive;
}

// The least trusted of two classes decides.
int64_t Worse(int64_t a, int64_t b) {
    auto rank = [](int64_t c) { return c == kStranger ? 0 : c == kPrivileged ? 1 : 2; };
    return rank(a) <= rank(b) ? a : b;
}

bool AddressMatches(DWORD bound, const sockaddr_in& at) {
    return bound == at.sin_addr.s_addr || bound == INADDR_ANY;
}

bool SamePoint(DWORD addr, DWORD port, const sockaddr_in& p) {
    return addr == p.sin_addr.s_addr && static_cast<uint16_t>(port) == p.sin_port;
}

enum class Kind { Datagram, Listener, Connection };

// The host's table at one local address: the pids of the rows that can be
// the socket in question (every datagram socket, or every listener, bound
// there or to the wildcard; or the connection to peer). A connection to
// *ignore is not counted: our own, perhaps not accepted yet.
struct Rows {
    std::vector<DWORD> relevant;
};

// Which table: the datagram sockets, the listeners, or the connections
// (the host's whole table of streams is far slower to read than the two).
enum class Table { Udp, Listeners, Connections };

bool ReadTableNow(Table which, std::vector<char>* buf) {
    buf->resize(64 * 1024);
    for (int tries = 0;; ++tries) {
        ULONG size = static_cast<ULONG>(buf->size());
        const DWORD r = which == Table::Udp
                            ? ::GetExtendedUdpTable(buf->data(), &size, FALSE, AF_INET,
                                                    UDP_TABLE_OWNER_MODULE, 0)
                            : ::GetExtendedTcpTable(buf->data(), &size, FALSE, AF_INET,
                                                    which == Table::Listeners
                                                        ? TCP_TABLE_OWNER_MODULE_LISTENER
                                                        : TCP_TABLE_OWNER_MODULE_CONNECTIONS,
                                                    0);
        if (r == NO_ERROR) return true;
        if (r != ERROR_INSUFFICIENT_BUFFER || tries >= 4) return false;
        buf->resize(size + 16 * 1024);
    }
}

// A table is read afresh, but a burst of questions (a sweep over every
// member) shares one reading of a few milliseconds.
constexpr ULONGLONG kFreshMs = 3;
struct Snapshot {
    std::vector<char> rows;
    ULONGLONG at = 0;
    bool valid = false;
};
std::mutex g_snapshotLock;
Snapshot g_snapshots[3];  // by Table

bool ReadTable(Table which, std::vector<char>* buf) {
    Snapshot& snap = g_snapshots[static_cast<int>(which)];
    {
        std::lock_guard<std::mutex> lock(g_snapshotLock);
        if (snap.valid && ::GetTickCount64() - snap.at < kFreshMs) {
            *buf = snap.rows;
            return true;
        }
    }
    if (!ReadTableNow(which, buf)) return false;
    std::lock_guard<std::mutex> lock(g_snapshotLock);
    snap.rows = *buf;
    snap.at = ::GetTickCount64();
    snap.valid = true;
    return true;
}

// Adds the rows of one table at `at`.
bool AddRows(Table which, Kind kind, const sockaddr_in& at, const sockaddr_in* peer,
             const sockaddr_in* ignore, Rows* rows) {
    std::vector<char> buf;
    if (!ReadTable(which, &buf)) return false;
    if (which == Table::Udp) {
        const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_MODULE*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& e = t->table[i];
            if (static_cast<uint16_t>(e.dwLocalPort) != at.sin_port ||
                !AddressMatches(e.dwLocalAddr, at))
                continue;
            if (kind == Kind::Datagram) rows->relevant.push_back(e.dwOwningPid);
        }
        return true;
    }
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
        const bool listening = e.dwState == MIB_TCP_STATE_LISTEN;
        if ((kind == Kind::Listener && listening) ||
            (kind == Kind::Connection && !listening &&
             SamePoint(e.dwRemoteAddr, e.dwRemotePort, *peer)))
            rows->relevant.push_back(e.dwOwningPid);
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

// Whether the socket behind a copy is of the kind in question. A copy made
// by DuplicateHandle answers only for its name on every host, so the socket
// is made anew in this process from its protocol record, asked, and closed
// again (the other handles keep it open).
bool KindMatches(SOCKET copy, Kind kind, const sockaddr_in* peer) {
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(copy, ::GetCurrentProcessId(), &info) != 0) return false;
    const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                  0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;
    bool match = false;
    if (info.iSocketType == SOCK_DGRAM) {
        match = kind == Kind::Datagram;
    } else if (info.iSocketType == SOCK_STREAM && kind != Kind::Datagram) {
        BOOL listening = FALSE;
        int len = sizeof listening;
        ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len);
        sockaddr_in p{};
        len = sizeof p;
        match = kind == Kind::Listener
                    ? listening != FALSE
                    : !listening && ::getpeername(s, reinterpret_cast<sockaddr*>(&p), &len) == 0 &&
                          p.sin_addr.s_addr == peer->sin_addr.s_addr &&
                          p.sin_port == peer->sin_port;
    }
    ::closesocket(s);
    return match;
}

// A handle of a process that held a socket at an address.
struct Holder {
    DWORD pid;
    ULONG_PTR handle;
    uint64_t socket;  // names the socket across the processes that hold it
};

// The question a search asks of each handle.
struct Question {
    Kind kind;
    sockaddr_in at;
    const sockaddr_in* peer;
};

// Sockets and pipes are objects of one type: a pipe is told by a query of
// its own, before any socket call on it, which would wait behind the I/O
// that another process has pending on a pipe.
constexpr ULONG kFilePipeLocalInformation = 24;
struct IoStatus {
    ULONG_PTR status;
    ULONG_PTR information;
};
using QueryInformationFile = LONG(WINAPI*)(HANDLE, IoStatus*, PVOID, ULONG, ULONG);

bool IsPipe(HANDLE h) {
    static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (!query) return true;  // nothing can tell: touch nothing
    IoStatus io{};
    alignas(8) unsigned char info[64];
    return query(h, &io, info, sizeof info, kFilePipeLocalInformation) >= 0;
}

bool Answers(HANDLE process, ULONG_PTR handle, const Question& q) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(handle), ::GetCurrentProcess(), &copy,
                           0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    const SOCKET s = reinterpret_cast<SOCKET>(copy);
    const bool match = !IsPipe(copy) && SocketAt(s, q.at) && KindMatches(s, q.kind, q.peer);
    ::CloseHandle(copy);
    return match;
}

HANDLE OpenForCopy(DWORD pid) {
    return pid == ::GetCurrentProcessId() ? ::GetCurrentProcess()
                                          : ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
}

void CloseProcess(HANDLE p) {
    if (p && p != ::GetCurrentProcess()) ::CloseHandle(p);
}

// Every socket handle of the processes we may inspect, by name, as the
// last full search saw them: where a search looks first. Each candidate is
// asked again before it counts, so the index only saves asking the rest.
struct Named {
    Holder holder;
    sockaddr_in name;
};
constexpr ULONGLONG kIndexMs = 2000;
std::mutex g_indexLock;
std::vector<Named> g_index;
ULONGLONG g_indexAt = 0;

void AddFound(const Holder& h, std::vector<Holder>* found) {
    for (const Holder& f : *found)
        if (f.socket == h.socket) return;
    found->push_back(h);
}

// The candidates of the index for the question, asked again; false when
// the index is too old to look in.
bool SearchIndex(const Question& q, std::vector<Holder>* found) {
    std::vector<Holder> candidates;
    {
        std::lock_guard<std::mutex> lock(g_indexLock);
        if (g_index.empty() || ::GetTickCount64() - g_indexAt >= kIndexMs) return false;
        for (const Named& n : g_index)
            if (n.name.sin_port == q.at.sin_port && AddressMatches(n.name.sin_addr.s_addr, q.at))
                candidates.push_back(n.holder);
    }
    for (const Holder& h : candidates) {
        HANDLE p = OpenForCopy(h.pid);
        if (p && Answers(p, h.handle, q)) AddFound(h, found);
        CloseProcess(p);
    }
    return true;
}

// Every handle of a process we may inspect that is the socket in question,
// with the index made anew on the way.
bool SearchHandles(const Question& q, std::vector<Holder>* found) {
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
    std::vector<Named> index;
    ULONG_PTR openPid = 0;
    HANDLE process = nullptr;
    for (ULONG_PTR i = 0; i < info->count; ++i) {
        const HandleEntry& e = info->handles[i];
        if (socketType != 0 && e.typeIndex != socketType) continue;
        if (e.pid != openPid) {
            CloseProcess(process);
            openPid = e.pid;
            process = OpenForCopy(static_cast<DWORD>(e.pid));
        }
        HANDLE copy = nullptr;
        if (!process ||
            !::DuplicateHandle(process, reinterpret_cast<HANDLE>(e.handle), ::GetCurrentProcess(),
                               &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        const SOCKET s = reinterpret_cast<SOCKET>(copy);
        sockaddr_in name{};
        int len = sizeof name;
        if (!IsPipe(copy) && ::getsockname(s, reinterpret_cast<sockaddr*>(&name), &len) == 0 &&
            name.sin_family == AF_INET) {
            const uint64_t id = e.object ? reinterpret_cast<uintptr_t>(e.object)
                                         : (uint64_t{static_cast<DWORD>(e.pid)} << 32) ^ e.handle;
            const Holder h{static_cast<DWORD>(e.pid), e.handle, id};
            index.push_back(Named{h, name});
            if (SocketAt(s, q.at) && KindMatches(s, q.kind, q.peer)) AddFound(h, found);
        }
        ::CloseHandle(copy);
    }
    CloseProcess(process);
    std::lock_guard<std::mutex> lock(g_indexLock);
    g_index.swap(index);
    g_indexAt = ::GetTickCount64();
    return true;
}

// The holders found at an address lately: checked again one by one (a
// copy of each handle, still a socket there), which is far cheaper than a
// search, and trusted only when they still account for every socket there.
struct Seen {
    Kind kind;
    sockaddr_in at;
    sockaddr_in peer;
    std::vector<Holder> holders;
};

bool SameQuestion(const Seen& s, const Question& q) {
    return s.kind == q.kind && s.at.sin_addr.s_addr == q.at.sin_addr.s_addr &&
           s.at.sin_port == q.at.sin_port &&
           (!q.peer || (s.peer.sin_addr.s_addr == q.peer->sin_addr.s_addr &&
                        s.peer.sin_port == q.peer->sin_port));
}
constexpr size_t kMaxSeen = 32;
std::mutex g_seenLock;
std::vector<Seen> g_seen;

bool Recheck(const Question& q, size_t all, std::vector<Holder>* found) {
    std::vector<Holder> last;
    {
        std::lock_guard<std::mutex> lock(g_seenLock);
        for (const Seen& s : g_seen)
            if (SameQuestion(s, q)) last = s.holders;
    }
    if (last.empty() || last.size() < all) return false;
    for (const Holder& h : last) {
        HANDLE p = OpenForCopy(h.pid);
        const bool still = p && Answers(p, h.handle, q);
        CloseProcess(p);
        if (!still) return false;
    }
    *found = last;
    return true;
}

void Remember(const Question& q, const std::vector<Holder>& holders) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    for (Seen& s : g_seen) {
        if (SameQuestion(s, q)) {
            s.holders = holders;
            return;
        }
    }
    if (g_seen.size() >= kMaxSeen) g_seen.erase(g_seen.begin());
    g_seen.push_back(Seen{q.kind, q.at, q.peer ? *q.peer : sockaddr_in{}, holders});
}

uint64_t SocketId(DWORD pid) { return (uint64_t{pid} << 1) | 1; }

}  // namespace

namespace detail {

int64_t socketOwner(const sockaddr_in& at, const sockaddr_in* peer, const sockaddr_in* ignore,
                    bool listener, uint64_t* id, DWORD* pid) {
    if (id) *id = 0;
    if (pid) *pid = 0;
    const Kind kind = peer ? Kind::Connection : listener ? Kind::Listener : Kind::Datagram;
    const Table first = kind == Kind::Datagram   ? Table::Udp
                        : kind == Kind::Listener ? Table::Listeners
                                                 : Table::Connections;
    Rows rows;
    if (!AddRows(first, kind, at, peer, ignore, &rows)) return kNoOwner;
    if (rows.relevant.empty()) return kNoOwner;
    bool named = true;
    for (DWORD p : rows.relevant) named = named && ProcessAlive(p);
    if (named) {
        int64_t owner = kOwnUser;
        for (DWORD p : rows.relevant) owner = Worse(owner, p == 4 ? kPrivileged : ClassOf(p));
        if (id) *id = SocketId(rows.relevant[0]);
        if (pid) *pid = rows.relevant[0];
        return owner;
    }
    // The host does not say, or names a process that has gone: whoever holds
    // the socket now must be found among the handles we may inspect, one
    // for each row; a socket that the search cannot find is someone else's.
    const Question q{kind, at, peer};
    std::vector<Holder> found;
    if (!Recheck(q, rows.relevant.size(), &found)) {
        if (!SearchIndex(q, &found) || found.size() < rows.relevant.size()) {
            found.clear();
            if (!SearchHandles(q, &found) || found.size() < rows.relevant.size()) return kStranger;
        }
        Remember(q, found);
    }
    int64_t owner = kOwnUser;
    for (const Holder& h : found) owner = Worse(owner, ClassOf(h.pid));
    if (id) *id = SocketId(found[0].pid);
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
    ws::detail::Sock sock;
    if (!ws::detail::openSocket(s, &sock)) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) {
        ws::setLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (from != nullptr &&
        (fromlen == nullptr || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) {
        ws::setLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    int ssLen = 0;
    const int n = ReceiveMessage(sock, buf, len, flags, &ss, &ssLen, onLoopback);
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
    ws::detail::Sock sock;
    if (!ws::detail::openSocket(s, &sock)) return SOCKET_ERROR;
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
    const int n = ReceiveMessage(sock, whole, sizeof whole, MSG_PEEK, &ss, &ssLen, onLoopback);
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
    return detail::socketOwner(r, nullptr, nullptr, false, inode, nullptr);
}

}  // namespace qvt::localpeer
