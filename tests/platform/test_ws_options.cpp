// Socket options and ioctlsocket through their Winsock shapes.
#include <cstring>

#include "support/netns.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

// Returns the call's own result, so a failing case can go on to check lastError. The length is
// checked only on success, where the option must report all four bytes.
int GetInt(SOCKET s, int level, int name, int* value) {
    int len = sizeof *value;
    int r = ws::getsockopt(s, level, name, reinterpret_cast<char*>(value), &len);
    if (r == 0) {
        EXPECT_EQ(len, 4);
    }
    return r;
}

// Passes a four-byte value, the size Winsock uses for integer and boolean options alike. Cases
// that need another length call setsockopt directly.
int SetInt(SOCKET s, int level, int name, int value) {
    return ws::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Each row sets an option and reads it back on the same two sockets, so settings stay in force for
// the rows and steps that follow. Booleans come back as 0 or 1 whatever non-zero value was set,
// while numbers such as a TTL of 17 come back unchanged.
TEST(WsOptions, IntegerAndBooleanOptionsRoundTrip) {
    WsStarted started;
    SOCKET u = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    SOCKET t = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    struct {
        SOCKET s;
        int level, name, set, expect;
    } cases[] = {
        {u, WS_SOL_SOCKET, WS_SO_BROADCAST, 1, 1},
        {u, WS_SOL_SOCKET, WS_SO_REUSEADDR, 7, 1},  // any non-zero is true
        {t, WS_SOL_SOCKET, WS_SO_KEEPALIVE, 1, 1},
        {t, WS_SOL_SOCKET, WS_SO_OOBINLINE, 1, 1},
        {u, WS_IPPROTO_IP, WS_IP_TTL, 17, 17},
        {u, WS_IPPROTO_IP, WS_IP_MULTICAST_TTL, 3, 3},
        {u, WS_IPPROTO_IP, WS_IP_MULTICAST_LOOP, 0, 0},
        {u, WS_IPPROTO_IP, WS_IP_TOS, 0x10, 0x10},
        {t, WS_IPPROTO_TCP, WS_TCP_NODELAY, 1, 1},
    };
    for (auto c : cases) {
        ASSERT_EQ(SetInt(c.s, c.level, c.name, c.set), 0) << c.name << " " << ws::lastError();
        // The start value is none of the expected results, so a read that stores nothing is
        // noticed.
        int v = -1;
        ASSERT_EQ(GetInt(c.s, c.level, c.name, &v), 0) << c.name;
        EXPECT_EQ(v, c.expect) << c.name;
    }
    // A one-byte boolean is taken as far as it goes.
    char one = 0;
    // Broadcast was switched on by the first row of the table, so reading 0 afterwards proves that
    // the single byte was used. On a fresh socket 0 would prove nothing.
    ASSERT_EQ(ws::setsockopt(u, WS_SOL_SOCKET, WS_SO_BROADCAST, &one, 1), 0);
    int v = -1;
    ASSERT_EQ(GetInt(u, WS_SOL_SOCKET, WS_SO_BROADCAST, &v), 0);
    EXPECT_EQ(v, 0);
    // Buffer sizes read back as they were set (within the host's limits).
    for (int name : {WS_SO_RCVBUF, WS_SO_SNDBUF}) {
        for (SOCKET s : {u, t}) {
            // Linux reports twice the buffer size it was asked for, so an equal value here means
            // that the doubling is hidden from the caller.
            ASSERT_EQ(SetInt(s, WS_SOL_SOCKET, name, 10000), 0);
            ASSERT_EQ(GetInt(s, WS_SOL_SOCKET, name, &v), 0);
            EXPECT_EQ(v, 10000) << name;
        }
    }
    ws::closesocket(u);
    ws::closesocket(t);
}

TEST(WsOptions, TimeOutsAreMilliseconds) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    // The values cover a part of a second, a time that splits into 1 second and 500 milliseconds,
    // and 0, which also has to clear the times set in the turn before.
    for (uint32_t ms : {250u, 1500u, 0u}) {
        ASSERT_EQ(SetInt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, static_cast<int>(ms)), 0);
        ASSERT_EQ(SetInt(s, WS_SOL_SOCKET, WS_SO_SNDTIMEO, static_cast<int>(ms)), 0);
        // The kernel keeps the time in clock ticks (up to 10 ms here).
        int got = -1;
        ASSERT_EQ(GetInt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, &got), 0);
        EXPECT_NEAR(got, static_cast<int>(ms), 10);
        ASSERT_EQ(GetInt(s, WS_SOL_SOCKET, WS_SO_SNDTIMEO, &got), 0);
        EXPECT_NEAR(got, static_cast<int>(ms), 10);
        // A tolerance of 10 would let a short time pass for 0, but 0 means waiting without limit,
        // so it must come back exactly.
        if (ms == 0) {
            EXPECT_EQ(got, 0);
        }
    }
    // Unlike the booleans, a time is not taken from a shorter value: two bytes are refused with
    // WSAEFAULT.
    uint16_t tooShort = 5;
    EXPECT_EQ(ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO,
                             reinterpret_cast<const char*>(&tooShort), 2),
              SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    ws::closesocket(s);
}

// Winsock's record has two 16-bit fields, four bytes in all, while the Linux struct linger has two
// ints. SO_DONTLINGER is a second view of the same on/off state with the sense turned round, so
// the test changes one and reads the other.
TEST(WsOptions, LingerUsesTheFourByteRecord) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    WS_linger l{1, 7};
    ASSERT_EQ(ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<char*>(&l), sizeof l),
              0);
    // Filled with values that were never set, so fields the call leaves alone would show.
    WS_linger got{9, 9};
    int len = sizeof got;
    ASSERT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<char*>(&got), &len),
              0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(got.l_onoff, 1);
    EXPECT_EQ(got.l_linger, 7);
    int dont = -1;
    // Lingering is on at this point, so its opposite reads 0.
    ASSERT_EQ(GetInt(s, WS_SOL_SOCKET, WS_SO_DONTLINGER, &dont), 0);
    EXPECT_EQ(dont, 0);
    // SO_DONTLINGER switches lingering off and keeps the time.
    ASSERT_EQ(SetInt(s, WS_SOL_SOCKET, WS_SO_DONTLINGER, 1), 0);
    // The length is both input and output, so it is set again before each call.
    len = sizeof got;
    ASSERT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<char*>(&got), &len),
              0);
    EXPECT_EQ(got.l_onoff, 0);
    EXPECT_EQ(got.l_linger, 7);
    ASSERT_EQ(GetInt(s, WS_SOL_SOCKET, WS_SO_DONTLINGER, &dont), 0);
    EXPECT_EQ(dont, 1);
    // Two bytes would hold only the on/off field; the record is refused rather than cut short.
    len = 2;
    EXPECT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<char*>(&got), &len),
              SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    ws::closesocket(s);
}

TEST(WsOptions, TypeAndErrorAreReadOnly) {
    WsStarted started;
    SOCKET u = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    SOCKET t = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    int v = 0;
    // The type is read from the socket itself, so the datagram and stream sockets must give
    // different answers through the same call.
    ASSERT_EQ(GetInt(u, WS_SOL_SOCKET, WS_SO_TYPE, &v), 0);
    EXPECT_EQ(v, WS_SOCK_DGRAM);
    ASSERT_EQ(GetInt(t, WS_SOL_SOCKET, WS_SO_TYPE, &v), 0);
    EXPECT_EQ(v, WS_SOCK_STREAM);
    ASSERT_EQ(GetInt(t, WS_SOL_SOCKET, WS_SO_ERROR, &v), 0);
    EXPECT_EQ(v, 0);
    // The option is known for reading, yet setting it fails like an option that does not exist,
    // with WSAENOPROTOOPT and not WSAEINVAL.
    EXPECT_EQ(SetInt(t, WS_SOL_SOCKET, WS_SO_TYPE, 1), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOPROTOOPT);
    ws::closesocket(u);
    ws::closesocket(t);
}

// The error tells which argument was wrong: WSAEINVAL for an unknown level, WSAENOPROTOOPT for an
// unknown name at a known level, and WSAEFAULT for a null or short buffer.
TEST(WsOptions, UnknownLevelsAndNamesAndShortBuffers) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    int v = 1;
    // On Linux these numbers are a valid level and option, so passing them on untranslated would
    // succeed instead of failing.
    EXPECT_EQ(SetInt(s, 1, 2, 1), SOCKET_ERROR);  // host SOL_SOCKET is no level here
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
    EXPECT_EQ(SetInt(s, WS_SOL_SOCKET, 0x7777, 1), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOPROTOOPT);
    EXPECT_EQ(SetInt(s, WS_IPPROTO_IP, 35, 1), SOCKET_ERROR);  // host number of a membership
    EXPECT_EQ(ws::lastError(), WSAENOPROTOOPT);
    EXPECT_EQ(ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_BROADCAST, nullptr, 4), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    int len = 2;
    EXPECT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&v), &len),
              SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    // The record itself is complete with its 8 bytes. Only the length given is short: 4 covers the
    // group address but not the interface.
    WS_ip_mreq m{htonl(0xE0000001u), 0};
    EXPECT_EQ(
        ws::setsockopt(s, WS_IPPROTO_IP, WS_IP_ADD_MEMBERSHIP, reinterpret_cast<char*>(&m), 4),
        SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    ws::closesocket(s);
}

TEST(WsOptions, IoctlCommands) {
    WsStarted started;
    SOCKET a = BoundUdp(), b = BoundUdp();
    // Starts away from 0 so that the empty queue's answer is seen to be written.
    uint32_t n = 99;
    ASSERT_EQ(ws::ioctlsocket(b, WS_FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);
    sockaddr_in to = NameOf(b);
    ASSERT_EQ(ws::sendto(a, "12345", 5, 0, Sa(to), sizeof to), 5);
    WS_fd_set r = SetOf({b});
    WS_timeval tv{2, 0};
    // The datagram has to arrive before its bytes can be counted, and select waits for that up to
    // two seconds. Winsock ignores the first argument, so 0 will do.
    ASSERT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 1);
    ASSERT_EQ(ws::ioctlsocket(b, WS_FIONREAD, &n), 0);
    EXPECT_EQ(n, 5u);
    // The 64-bit form of the macro is not FIONBIO.
    EXPECT_EQ(ws::ioctlsocket(b, static_cast<int32_t>(0x8008667Eu), &n), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
    EXPECT_EQ(ws::ioctlsocket(b, WS_FIONBIO, nullptr), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    ws::closesocket(a);
    ws::closesocket(b);
}

// Runs in a network namespace of its own, so the machine's interfaces and routes have no part in
// it. The receiver joins a group on loopback, the sender is pointed at the same interface, and one
// datagram has to cross.
TEST(WsOptions, MulticastMembershipCarriesGroupTraffic) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no network namespaces";
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Group traffic on the namespace's own loopback only.
    ASSERT_EQ(ns.ip({"link", "set", "lo", "multicast", "on"}), 0);
    // A socket belongs to the namespace it was created in, so the thread has to enter before any
    // socket is made.
    EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    WsStarted started;
    SOCKET rx = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in any = LoopbackAddress();
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(ws::bind(rx, Sa(any), sizeof any), 0);
    // Kept in network order, as it goes straight into another sin_port below.
    uint16_t port = NameOf(rx).sin_port;
    WS_ip_mreq m{ws::inet_addr("239.1.2.3"), htonl(INADDR_LOOPBACK)};
    ASSERT_EQ(ws::setsockopt(rx, WS_IPPROTO_IP, WS_IP_ADD_MEMBERSHIP, reinterpret_cast<char*>(&m),
                             sizeof m),
              0)
        << ws::lastError();
    SOCKET tx = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    uint32_t ifAddr = htonl(INADDR_LOOPBACK);
    // Without this the routing table would choose the interface for the group, and loopback is the
    // one the receiver joined on.
    ASSERT_EQ(ws::setsockopt(tx, WS_IPPROTO_IP, WS_IP_MULTICAST_IF,
                             reinterpret_cast<char*>(&ifAddr), sizeof ifAddr),
              0);
    uint32_t got = 0;
    int len = sizeof got;
    ASSERT_EQ(
        ws::getsockopt(tx, WS_IPPROTO_IP, WS_IP_MULTICAST_IF, reinterpret_cast<char*>(&got), &len),
        0);
    EXPECT_EQ(got, ifAddr);
    // Only the family is kept from the loopback address; the group and the receiver's port replace
    // the rest.
    sockaddr_in group = LoopbackAddress();
    group.sin_addr.s_addr = m.imr_multiaddr;
    group.sin_port = port;
    ASSERT_EQ(ws::sendto(tx, "grp", 3, 0, Sa(group), sizeof group), 3) << ws::lastError();
    WS_fd_set r = SetOf({rx});
    WS_timeval tv{2, 0};
    ASSERT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 1);
    char buf[8];
    EXPECT_EQ(ws::recv(rx, buf, sizeof buf, 0), 3);
    EXPECT_EQ(ws::setsockopt(rx, WS_IPPROTO_IP, WS_IP_DROP_MEMBERSHIP, reinterpret_cast<char*>(&m),
                             sizeof m),
              0);
    // Leaving twice: the host says the membership is not there.
    EXPECT_EQ(ws::setsockopt(rx, WS_IPPROTO_IP, WS_IP_DROP_MEMBERSHIP, reinterpret_cast<char*>(&m),
                             sizeof m),
              SOCKET_ERROR);
    // Which error it is comes from the host, so the test asks only that there is one.
    EXPECT_NE(ws::lastError(), 0);
    ws::closesocket(rx);
    ws::closesocket(tx);
}

}  // namespace
}  // namespace qvt::testing
