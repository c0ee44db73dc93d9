// Socket options and ioctlsocket: levels, names and value shapes translated.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/posix/ws_internal.h"

namespace qvt::ws {

using namespace detail;

namespace {

// How a value is converted between the two sides. setOption and getOption switch on it, so a new
// shape needs a case in both.
enum class Shape {
    kBool,    // BOOL (4 bytes); a shorter value is read as far as given
    kInt,     // DWORD / int
    kBuffer,  // SO_SNDBUF/SO_RCVBUF: Linux keeps twice what it is given
    kMillis,  // DWORD milliseconds <-> timeval
    kLinger,  // WS_linger <-> linger
    // A BOOL that is the inverse of l_onoff in the host's SO_LINGER.
    kDontLinger,
    kError,  // errno -> WSA code
    kType,
    kBytes,  // passed as it is (IP_OPTIONS)
    kAddr4,  // 4-byte IPv4 address
    kMreq,   // 8-byte ip_mreq, same layout
};

// One row of the translation table. The entry points test settable and gettable before they
// convert anything, so a shape without a conversion in one direction needs false there.
struct Option {
    int level;  // interface's
    int name;
    int hostLevel;
    int hostName;
    Shape shape;
    bool settable;
    bool gettable;
};

// Searched from the top by level and name. WS_SO_LINGER and WS_SO_DONTLINGER share the host's
// SO_LINGER and differ only in shape. The membership rows can be set but not read.
constexpr Option kOptions[] = {
    {WS_SOL_SOCKET, WS_SO_DEBUG, SOL_SOCKET, SO_DEBUG, Shape::kBool, true, true},
    {WS_SOL_SOCKET, WS_SO_ACCEPTCONN, SOL_SOCKET, SO_ACCEPTCONN, Shape::kBool, false, true},
    {WS_SOL_SOCKET, WS_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, Shape::kBool, true, true},
    {WS_SOL_SOCKET, WS_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, Shape::kBool, true, true},
    {WS_SOL_SOCKET, WS_SO_DONTROUTE, SOL_SOCKET, SO_DONTROUTE, Shape::kBool, true, true},
    {WS_SOL_SOCKET, WS_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, Shape::kBool, true, true},
    {WS_SOL_SOCKET, WS_SO_LINGER, SOL_SOCKET, SO_LINGER, Shape::kLinger, true, true},
    {WS_SOL_SOCKET, WS_SO_DONTLINGER, SOL_SOCKET, SO_LINGER, Shape::kDontLinger, true, true},
    {WS_SOL_SOCKET, WS_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE, Shape::kBool, true, true},
    {WS_SOL_SOCKET, WS_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, Shape::kBuffer, true, true},
    {WS_SOL_SOCKET, WS_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, Shape::kBuffer, true, true},
    {WS_SOL_SOCKET, WS_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO, Shape::kMillis, true, true},
    {WS_SOL_SOCKET, WS_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO, Shape::kMillis, true, true},
    {WS_SOL_SOCKET, WS_SO_ERROR, SOL_SOCKET, SO_ERROR, Shape::kError, false, true},
    {WS_SOL_SOCKET, WS_SO_TYPE, SOL_SOCKET, SO_TYPE, Shape::kType, false, true},
    {WS_IPPROTO_IP, WS_IP_OPTIONS, IPPROTO_IP, IP_OPTIONS, Shape::kBytes, true, true},
    {WS_IPPROTO_IP, WS_IP_HDRINCL, IPPROTO_IP, IP_HDRINCL, Shape::kBool, true, true},
    {WS_IPPROTO_IP, WS_IP_TOS, IPPROTO_IP, IP_TOS, Shape::kInt, true, true},
    {WS_IPPROTO_IP, WS_IP_TTL, IPPROTO_IP, IP_TTL, Shape::kInt, true, true},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_IF, IPPROTO_IP, IP_MULTICAST_IF, Shape::kAddr4, true, true},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL, Shape::kInt, true, true},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP, Shape::kBool, true, true},
    {WS_IPPROTO_IP, WS_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP, Shape::kMreq, true, false},
    {WS_IPPROTO_IP, WS_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP, Shape::kMreq, true,
     false},
    {WS_IPPROTO_TCP, WS_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, Shape::kBool, true, true},
};

// 0 and *out, or a WSA code: WSAEINVAL for an unknown level, WSAENOPROTOOPT
// for an unknown option.
int findOption(int level, int name, const Option** out) {
    // Tells a level without this option from a level that has no row at all; the two give
    // different codes.
    bool levelKnown = false;
    for (const Option& o : kOptions) {
        if (o.level != level) continue;
        levelKnown = true;
        if (o.name == name) {
            *out = &o;
            return 0;
        }
    }
    return levelKnown ? WSAENOPROTOOPT : WSAEINVAL;
}

// Bytes past the fourth are ignored, and an optlen of 0 gives 0. With optlen 2 and the bytes 0x10
// 0x27, v goes from 0x27 to 0x2710, which is 10000. The cast to uint8_t keeps a byte such as 0xFF
// from being sign-extended over the higher ones.
int32_t readInt(const char* optval, int optlen) {
    // Little-endian, as far as the caller gave it (a one-byte BOOL is common).
    uint32_t v = 0;
    int n = optlen < 4 ? optlen : 4;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(optval[i]);
    return static_cast<int32_t>(v);
}

// Writes four bytes without looking at *optlen, so the caller must have tested the room, as
// getOption does. memcpy spares optval any alignment.
void writeInt(char* optval, int* optlen, int32_t v) {
    std::memcpy(optval, &v, sizeof v);
    *optlen = sizeof v;
}

// Returns the WSA code instead of storing it, as do hostGet, setOption and getOption; setsockopt
// and getsockopt hand it to fail.
int hostSet(int fd, uint32_t f, const Option& o, const void* v, socklen_t len) {
    if (::setsockopt(fd, o.hostLevel, o.hostName, v, len) != 0) return socketError(errno, f);
    return 0;
}

int hostGet(int fd, uint32_t f, const Option& o, void* v, socklen_t* len) {
    if (::getsockopt(fd, o.hostLevel, o.hostName, v, len) != 0) return socketError(errno, f);
    return 0;
}

// Expects what setsockopt has tested: optval is not null and optlen is not negative. Each case
// then sets its own minimum length.
int setOption(int fd, uint32_t f, const Option& o, const char* optval, int optlen) {
    switch (o.shape) {
        case Shape::kBool: {
            if (optlen < 1) return WSAEFAULT;
            // The host sees only 0 or 1, so a BOOL of 0xFFFFFFFF goes out as 1.
            int v = readInt(optval, optlen) != 0 ? 1 : 0;
            return hostSet(fd, f, o, &v, sizeof v);
        }
        case Shape::kInt:
        case Shape::kBuffer: {
            if (optlen < 1) return WSAEFAULT;
            // A buffer size goes out as given because Linux does the doubling: 8192 is kept as
            // 16384, and getOption halves it back to 8192.
            int v = readInt(optval, optlen);
            return hostSet(fd, f, o, &v, sizeof v);
        }
        case Shape::kMillis: {
            // Unlike the integer shapes, a time-out must come with all four bytes.
            if (optlen < 4) return WSAEFAULT;
            uint32_t ms;
            std::memcpy(&ms, optval, sizeof ms);
            timeval tv;  // 0 is "no time-out" on both sides
            tv.tv_sec = static_cast<time_t>(ms / 1000);
            // The remainder keeps tv_usec below a million, as the kernel demands: 2500 ms becomes
            // 2 s and 500000 us.
            tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
            return hostSet(fd, f, o, &tv, sizeof tv);
        }
        case Shape::kLinger: {
            if (optlen < static_cast<int>(sizeof(WS_linger))) return WSAEFAULT;
            WS_linger wl;
            std::memcpy(&wl, optval, sizeof wl);
            linger l{wl.l_onoff != 0 ? 1 : 0, wl.l_linger};
            return hostSet(fd, f, o, &l, sizeof l);
        }
        case Shape::kDontLinger: {
            if (optlen < 1) return WSAEFAULT;
            // Keeps the linger time; only switches lingering.
            linger l{0, 0};
            socklen_t len = sizeof l;
            // SO_LINGER takes the switch and the time together, so the current pair is read first
            // to carry the time over.
            if (int code = hostGet(fd, f, o, &l, &len); code != 0) return code;
            // Inverted: a true "don't linger" turns l_onoff off.
            l.l_onoff = readInt(optval, optlen) != 0 ? 0 : 1;
            return hostSet(fd, f, o, &l, sizeof l);
        }
        case Shape::kBytes:
            // No minimum length: setting IP_OPTIONS with length 0 is valid and clears the options.
            return hostSet(fd, f, o, optval, static_cast<socklen_t>(optlen));
        case Shape::kAddr4: {
            if (optlen < 4) return WSAEFAULT;
            in_addr a;
            std::memcpy(&a, optval, sizeof a);
            return hostSet(fd, f, o, &a, sizeof a);
        }
        case Shape::kMreq: {
            if (optlen < static_cast<int>(sizeof(WS_ip_mreq))) return WSAEFAULT;
            ip_mreq m;
            // The copy below moves raw bytes, so a difference in size must stop the build.
            static_assert(sizeof m == sizeof(WS_ip_mreq));
            std::memcpy(&m, optval, sizeof m);
            return hostSet(fd, f, o, &m, sizeof m);
        }
        // Their rows are not settable, so setsockopt refuses them before this point.
        case Shape::kError:
        case Shape::kType:
            break;
    }
    return WSAENOPROTOOPT;
}

// SO_ERROR of a stream whose connect failed: Linux tells it once, Winsock at
// every read.
int connectOutcome(int fd, uint32_t f, int err) {
    // Only a stream has a connect outcome to remember; other sockets report the host's value as it
    // is.
    if (!isStream(f)) return err;
    if (err != 0) {
        // The host's read has just cleared the error, so it is stored for later reads.
        // ECONNREFUSED on a pending connect is kept here; at the next read the host says 0 and
        // connectError below supplies ECONNREFUSED again.
        if (f & kConnectPending) setConnectError(fd, err);
        return err;
    }
    return connectError(fd);
}

int getOption(int fd, uint32_t f, const Option& o, char* optval, int* optlen) {
    // Handled ahead of the four-byte test, since IP options may be shorter or empty. The host is
    // told the caller's room, and *optlen becomes the length it filled.
    if (o.shape == Shape::kBytes) {
        socklen_t len = static_cast<socklen_t>(*optlen);
        if (int code = hostGet(fd, f, o, optval, &len); code != 0) return code;
        *optlen = static_cast<int>(len);
        return 0;
    }
    // Tested before the host is asked: reading SO_ERROR clears it, so a buffer found too small
    // afterwards would lose the error.
    if (*optlen < 4) return WSAEFAULT;
    switch (o.shape) {
        case Shape::kBool:
        case Shape::kInt:
        case Shape::kBuffer:
        case Shape::kAddr4:
        case Shape::kError:
        case Shape::kType: {
            // Starts at 0 so that an answer shorter than an int leaves no stray bytes.
            int v = 0;
            socklen_t len = sizeof v;
            if (int code = hostGet(fd, f, o, &v, &len); code != 0) return code;
            if (o.shape == Shape::kBool) v = v != 0 ? 1 : 0;
            // Half of what Linux keeps is what was set (within its limits).
            if (o.shape == Shape::kBuffer) v /= 2;
            // connectOutcome stores and returns errno values, so it must run before the
            // translation to a WSA code.
            if (o.shape == Shape::kError) v = errors::fromErrno(connectOutcome(fd, f, v));
            // The host knows this socket as a datagram one; the caller is told the raw type it
            // stands in for.
            if (o.shape == Shape::kType && (f & kPingDgram)) v = WS_SOCK_RAW;
            writeInt(optval, optlen, v);
            return 0;
        }
        case Shape::kMillis: {
            timeval tv{0, 0};
            socklen_t len = sizeof tv;
            if (int code = hostGet(fd, f, o, &tv, &len); code != 0) return code;
            // Rounds to the nearest millisecond, as the kernel keeps time-outs in ticks: 2 s and
            // 499600 us give 2000 + 500 = 2500, where plain division would give 2499.
            uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u +
                          (static_cast<uint64_t>(tv.tv_usec) + 500u) / 1000u;  // jiffy rounding
            // Held at the largest DWORD, so that a longer time does not wrap to a short one. The
            // cast below keeps the bit pattern.
            if (ms > 0xFFFFFFFFu) ms = 0xFFFFFFFFu;
            writeInt(optval, optlen, static_cast<int32_t>(ms));
            return 0;
        }
        case Shape::kLinger:
        case Shape::kDontLinger: {
            linger l{0, 0};
            socklen_t len = sizeof l;
            if (int code = hostGet(fd, f, o, &l, &len); code != 0) return code;
            if (o.shape == Shape::kDontLinger) {
                // The inverse of the host's switch, matching what setOption does.
                writeInt(optval, optlen, l.l_onoff == 0 ? 1 : 0);
                return 0;
            }
            WS_linger wl;
            wl.l_onoff = l.l_onoff != 0 ? 1 : 0;
            // The interface's field has 16 bits: 70000 becomes 65535, where a bare cast would
            // leave 4464.
            wl.l_linger = static_cast<uint16_t>(l.l_linger > 0xFFFF ? 0xFFFF : l.l_linger);
            std::memcpy(optval, &wl, sizeof wl);
            *optlen = sizeof wl;
            return 0;
        }
        // kBytes was answered at the top, and the kMreq rows are not gettable.
        case Shape::kBytes:
        case Shape::kMreq:
            break;
    }
    return WSAENOPROTOOPT;
}

}  // namespace

// The socket is judged first, then the option, then the value, so an unknown option is reported
// even when optval is null.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    const Option* o = nullptr;
    if (int code = findOption(level, optname, &o); code != 0) return fail(code);
    if (!o->settable) return fail(WSAENOPROTOOPT);
    if (optval == nullptr || optlen < 0) return fail(WSAEFAULT);
    if (int code = setOption(fd, f, *o, optval, optlen); code != 0) return fail(code);
    // Reached only once the host has accepted the option, so the fact follows the kernel's state.
    // The level is compared too, because option numbers are unique only within a level.
    if (o->name == WS_SO_OOBINLINE && o->level == WS_SOL_SOCKET) {
        // select and the poll before a receive look at it.
        if (readInt(optval, optlen) != 0) {
            addFacts(fd, kOobInline);
        } else {
            dropFacts(fd, kOobInline);
        }
    }
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    const Option* o = nullptr;
    if (int code = findOption(level, optname, &o); code != 0) return fail(code);
    if (!o->gettable) return fail(WSAENOPROTOOPT);
    // A negative *optlen must stop here: getOption casts it to an unsigned socklen_t, where it
    // would become a huge length.
    if (optval == nullptr || optlen == nullptr || *optlen < 0) return fail(WSAEFAULT);
    if (int code = getOption(fd, f, *o, optval, optlen); code != 0) return fail(code);
    return 0;
}

int ioctlsocket(SOCKET s, int32_t cmd, uint32_t* argp) {
    int fd;
    uint32_t f;
    if (!openChecked(s, &fd, &f)) return SOCKET_ERROR;
    if (argp == nullptr) return fail(WSAEFAULT);
    // The command is a 32-bit long on Winsock.
    switch (static_cast<uint32_t>(cmd)) {
        // Both sides are cast to the same unsigned type, so a command with its top bit set matches
        // whatever its sign.
        case static_cast<uint32_t>(WS_FIONBIO): {
            int on = *argp != 0 ? 1 : 0;
            if (::ioctl(fd, FIONBIO, &on) != 0) return failErrno(errno, f);
            // The fact changes only after the kernel's mode has. They must agree, since the
            // service tells by the fact whether a call on this socket can block.
            if (on) {
                addFacts(fd, kNonBlocking);
            } else {
                dropFacts(fd, kNonBlocking);
            }
            return 0;
        }
        case static_cast<uint32_t>(WS_FIONREAD): {
            int n = 0;
            // The count goes to a local first, so *argp keeps its value when the call fails.
            if (::ioctl(fd, FIONREAD, &n) != 0) return failErrno(errno, f);
            *argp = static_cast<uint32_t>(n < 0 ? 0 : n);
            return 0;
        }
        case static_cast<uint32_t>(WS_SIOCATMARK): {
            // Winsock's answer is true when no urgent data waits to be read.
            pollfd p{fd, POLLPRI, 0};
            int r;
            do {
                // A time-out of 0 only asks for the present state, so repeating after a signal
                // adds no waiting.
                r = ::poll(&p, 1, 0);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return failErrno(errno, f);
            *argp = (r > 0 && (p.revents & POLLPRI)) ? 0u : 1u;
            return 0;
        }
        default:
            return fail(WSAEINVAL);
    }
}

}  // namespace qvt::ws
