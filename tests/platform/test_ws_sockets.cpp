// Socket calls over real loopback sockets.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/seams.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

TEST(WsSockets, ConnectToAClosedPortIsRefused) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    sockaddr_in a = LoopbackAddress(ClosedPort());
    // The socket is blocking, so the refusal comes back from connect itself and not later through
    // select.
    EXPECT_EQ(ws::connect(s, Sa(a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAECONNREFUSED);
    ws::closesocket(s);
}

TEST(WsSockets, DatagramToAClosedPortReportsAReset) {
    WsStarted started;
    SOCKET closed = BoundUdp();
    sockaddr_in to = NameOf(closed);
    ws::closesocket(closed);
    SOCKET s = BoundUdp();
    // Connecting a datagram socket sends nothing, but it ties the socket to one peer, and many
    // hosts report an unreachable port only to a connected socket.
    ASSERT_EQ(ws::connect(s, Sa(to), sizeof to), 0);
    // The send succeeds, because the host learns that the port is closed only from the reply to
    // this datagram.
    ASSERT_EQ(ws::send(s, "x", 1, 0), 1);
    // Should no such reply arrive, the receive ends after two seconds with WSAETIMEDOUT instead of
    // hanging.
    uint32_t ms = 2000;
    ASSERT_EQ(
        ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms),
        0);
    char c;
    EXPECT_EQ(ws::recv(s, &c, 1, 0), SOCKET_ERROR);
    // POSIX hosts call this a refused connection. For datagrams Winsock reports a reset, so the
    // code differs from that of a refused stream connect.
    EXPECT_EQ(ws::lastError(), WSAECONNRESET);
    ws::closesocket(s);
}

TEST(WsSockets, NonBlockingConnectReportsWouldBlockThenConnects) {
    WsStarted started;
    TcpPair probe;  // a listener to connect to
    sockaddr_in a = NameOf(probe.listener);
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    uint32_t on = 1;
    ASSERT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
    int r = ws::connect(s, Sa(a), sizeof a);
    // A loopback connect may finish at once. Then there is nothing to wait for, and both paths
    // meet at the SO_ERROR check.
    if (r == SOCKET_ERROR) {
        EXPECT_EQ(ws::lastError(), WSAEWOULDBLOCK);
        WS_fd_set w = SetOf({s});
        WS_timeval tv{2, 0};
        // Writable means that the connect is complete. No accept is needed, since the listening
        // host finishes the handshake by itself.
        EXPECT_EQ(ws::select(0, nullptr, &w, nullptr, &tv), 1);
    }
    // Starts at -1, so the 0 expected below must have been stored by getsockopt.
    int err = -1, len = sizeof err;
    EXPECT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_ERROR, reinterpret_cast<char*>(&err), &len),
              0);
    EXPECT_EQ(err, 0);
    ws::closesocket(s);
}

TEST(WsSockets, BadHandlesGiveNotSocket) {
    WsStarted started;
    char b[4] = {};
    sockaddr_in a = LoopbackAddress();
    for (SOCKET bad : {SOCKET{0}, INVALID_SOCKET, SOCKET{0x7FFFF000u}}) {
        // The three calls fail with the same code, so it is cleared before each to show that each
        // one sets it.
        ws::setLastError(0);
        EXPECT_EQ(ws::send(bad, b, 1, 0), SOCKET_ERROR);
        EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
        ws::setLastError(0);
        EXPECT_EQ(ws::recv(bad, b, 1, 0), SOCKET_ERROR);
        EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
        ws::setLastError(0);
        EXPECT_EQ(ws::bind(bad, Sa(a), sizeof a), SOCKET_ERROR);
        EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    }
}

TEST(WsSockets, CreationArgumentsAreChecked) {
    WsStarted started;
    // The value 0x802 is the datagram type 2 with 0x800 added, a non-blocking flag on Linux.
    // Passed through unchecked, it would create a socket there. The last row pairs a stream with a
    // protocol for datagrams.
    struct {
        int family, type, protocol, code;
    } cases[] = {
        {99, WS_SOCK_DGRAM, 0, WSAEAFNOSUPPORT},
        {WS_AF_IPX, WS_SOCK_DGRAM, NSPROTO_IPX, WSAEAFNOSUPPORT},  // no IPX here
        {WS_AF_INET, 0x802, 0, WSAESOCKTNOSUPPORT},                // host flag bits are no type
        {WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_UDP, WSAEPROTONOSUPPORT},
    };
    for (auto c : cases) {
        ws::setLastError(0);
        EXPECT_EQ(ws::socket(c.family, c.type, c.protocol), INVALID_SOCKET) << c.family;
        EXPECT_EQ(ws::lastError(), c.code) << c.family << " " << c.type;
    }
}

TEST(WsSockets, RefusalFaultComesFirst) {
    WsStarted started;
    seams::SocketFaults faults;
    faults.refuseFamily = WS_AF_INET;
    faults.refuseType = WS_SOCK_RAW;
    faults.refuseError = WSAEACCES;
    SocketFaultsInstalled installed(&faults);
    // Opening a raw socket often needs privileges. The fault is answered before the host is asked,
    // so the result does not depend on who runs the test.
    EXPECT_EQ(ws::socket(WS_AF_INET, WS_SOCK_RAW, WS_IPPROTO_ICMP), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAEACCES);
    SOCKET u = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);  // other types still work
    EXPECT_NE(u, INVALID_SOCKET);
    // The fault is read at each call, so changing it while installed takes effect. A type of -1
    // matches every type, and the datagram socket that worked above is now refused.
    faults.refuseType = -1;
    faults.refuseError = WSAENOBUFS;
    EXPECT_EQ(ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAENOBUFS);
    ws::closesocket(u);
}

TEST(WsSockets, UdpRoundTripWithSourceAddress) {
    WsStarted started;
    SOCKET a = BoundUdp(), b = BoundUdp();
    sockaddr_in to = NameOf(b);
    ASSERT_EQ(ws::sendto(a, "hello", 5, 0, Sa(to), sizeof to), 5);
    char buf[16];
    sockaddr_in from{};
    // Goes in as the size of the buffer and comes back as the size of the address written, 16
    // bytes for IPv4.
    int fromlen = sizeof from;
    ASSERT_EQ(ws::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(fromlen, 16);
    EXPECT_EQ(from.sin_family, WS_AF_INET);
    // Both ports are in network byte order, so they can be compared directly.
    EXPECT_EQ(from.sin_port, NameOf(a).sin_port);
    ws::closesocket(a);
    ws::closesocket(b);
}

TEST(WsSockets, ShortAddressLengthsAreFaults) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in a = LoopbackAddress();
    // An IPv4 address takes 16 bytes, so 15 is the longest length that is still too short.
    EXPECT_EQ(ws::bind(s, Sa(a), 15), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    EXPECT_EQ(ws::bind(s, nullptr, 16), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    // The refused binds must leave the socket unbound, or this one would fail.
    ASSERT_EQ(ws::bind(s, Sa(a), sizeof a), 0);
    int len = 15;
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    EXPECT_EQ(ws::sendto(s, "x", 1, 0, Sa(a), 8), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    // A short source buffer is refused before anything is received.
    sockaddr_in self = NameOf(s);
    ASSERT_EQ(ws::sendto(s, "x", 1, 0, Sa(self), sizeof self), 1);
    char c;
    len = 8;
    EXPECT_EQ(ws::recvfrom(s, &c, 1, 0, reinterpret_cast<sockaddr*>(&a), &len), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    // The datagram is still queued, which shows that the refused call took nothing. Had it been
    // consumed, this blocking receive would hang.
    EXPECT_EQ(ws::recv(s, &c, 1, 0), 1);
    ws::closesocket(s);
}

TEST(WsSockets, UnboundSocketHasNoName) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    sockaddr_in a{};
    int len = sizeof a;
    // POSIX hosts usually answer with an all-zero address here. Winsock treats a socket that was
    // never bound as an error.
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
    ws::closesocket(s);
}

TEST(WsSockets, LongDatagramFailsWithMsgSizeAndIsConsumed) {
    WsStarted started;
    SOCKET a = BoundUdp(), b = BoundUdp();
    sockaddr_in to = NameOf(b);
    // The long datagram is queued ahead of the short one, so the first receive meets the ten bytes
    // and the second one shows what became of the other six.
    ASSERT_EQ(ws::sendto(a, "0123456789", 10, 0, Sa(to), sizeof to), 10);
    ASSERT_EQ(ws::sendto(a, "ab", 2, 0, Sa(to), sizeof to), 2);
    char buf[4] = {};
    EXPECT_EQ(ws::recv(b, buf, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);  // the part that fits
    EXPECT_EQ(ws::recv(b, buf, 4, 0), 2);       // the long one is gone
    // A stream keeps its bytes however the reads cut them.
    TcpPair tcp;
    ASSERT_EQ(ws::send(tcp.client, "0123456789", 10, 0), 10);
    char got[10];
    int n = 0;
    for (int i = 0; i < 50 && n < 10; ++i) {
        // Reads of up to four bytes may give 4, 4 and 2. What does not fit stays queued for the
        // next read, unlike the rest of a datagram.
        int r = ws::recv(tcp.server, got + n, 4, 0);
        ASSERT_GT(r, 0);
        n += r;
    }
    EXPECT_EQ(std::memcmp(got, "0123456789", 10), 0);
    ws::closesocket(a);
    ws::closesocket(b);
}

TEST(WsSockets, SendToAClosedPeerRaisesNoSignal) {
    WsStarted started;
#if !defined(_WIN32)  // the host has the signal
    struct sigaction old {};
    struct sigaction dfl {};
    // The default action is set explicitly because a test runner may ignore SIGPIPE, which would
    // hide a signal raised by the send.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would kill the test
#endif
    TcpPair tcp;
    ws::closesocket(tcp.server);
    tcp.server = INVALID_SOCKET;
    int failures = 0;
    int code = 0;
    // The first send after the close usually succeeds, as the peer's reset comes back only
    // afterwards. Sending is repeated with short pauses until one call fails.
    for (int i = 0; i < 100 && failures == 0; ++i) {
        if (ws::send(tcp.client, "data", 4, 0) == SOCKET_ERROR) {
            ++failures;
            code = ws::lastError();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(failures, 1);
    // A host may report a broken pipe or a reset, depending on timing. Both have to come out as
    // this one code.
    EXPECT_EQ(code, WSAECONNRESET);
#if !defined(_WIN32)
    ::sigaction(SIGPIPE, &old, nullptr);
#endif
}

TEST(WsSockets, SendAfterOwnShutdownIsShutdown) {
    WsStarted started;
    TcpPair tcp;
    ASSERT_EQ(ws::shutdown(tcp.client, 1), 0);
    EXPECT_EQ(ws::send(tcp.client, "x", 1, 0), SOCKET_ERROR);
    // POSIX gives EPIPE both for this and for a peer that is gone, so the socket's own shutdown
    // has to be told apart to get this code.
    EXPECT_EQ(ws::lastError(), WSAESHUTDOWN);
    char c;
    EXPECT_EQ(ws::recv(tcp.server, &c, 1, 0), 0);  // the peer sees the end
    // The valid values are 0 to 2, for receiving, sending and both.
    EXPECT_EQ(ws::shutdown(tcp.client, 3), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
}

TEST(WsSockets, ReceiveTimeOutIsTimedOutAndNonBlockingWouldBlock) {
    WsStarted started;
    SOCKET s = BoundUdp();
    uint32_t ms = 100;
    ASSERT_EQ(
        ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms),
        0);
    char c;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ws::recv(s, &c, 1, 0), SOCKET_ERROR);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ws::lastError(), WSAETIMEDOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(2));
    uint32_t on = 1;
    ASSERT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
    // Non-blocking mode overrides the time-out: the call returns at once with its own code.
    EXPECT_EQ(ws::recv(s, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEWOULDBLOCK);
    on = 0;
    ASSERT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
    // Back in blocking mode the 100 ms set earlier still hold, so switching modes must not drop
    // the option.
    EXPECT_EQ(ws::recv(s, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAETIMEDOUT);
    ws::closesocket(s);
}

TEST(WsSockets, AcceptWritesThePeerAndKeepsNonBlockingMode) {
    WsStarted started;
    SOCKET l = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress();
    ASSERT_EQ(ws::bind(l, Sa(a), sizeof a), 0);
    // This is Winsock's SOMAXCONN, which asks for the largest reasonable queue, so so big a number
    // has to be accepted.
    ASSERT_EQ(ws::listen(l, 0x7FFFFFFF), 0);
    uint32_t on = 1;
    ASSERT_EQ(ws::ioctlsocket(l, WS_FIONBIO, &on), 0);
    sockaddr_in peer{};
    int len = sizeof peer;
    EXPECT_EQ(ws::accept(l, reinterpret_cast<sockaddr*>(&peer), &len), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAEWOULDBLOCK);
    SOCKET c = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    a = NameOf(l);
    // This blocking connect returns although nothing has accepted yet: the connection is completed
    // in the listener's queue.
    ASSERT_EQ(ws::connect(c, Sa(a), sizeof a), 0);
    WS_fd_set r = SetOf({l});
    WS_timeval tv{2, 0};
    ASSERT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 1);  // pending connection
    // Too short for a 16-byte address. The refusal must come before the connection is taken from
    // the queue, as the next accept still has to find it.
    len = 12;
    EXPECT_EQ(ws::accept(l, reinterpret_cast<sockaddr*>(&peer), &len), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAEFAULT);
    len = sizeof peer;
    SOCKET s = ws::accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer.sin_family, WS_AF_INET);
    EXPECT_EQ(peer.sin_port, NameOf(c).sin_port);
    char ch;
    // The accepted socket must take over the listener's non-blocking mode. Linux does not do this
    // by itself, and there a blocking socket would hang here.
    EXPECT_EQ(ws::recv(s, &ch, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEWOULDBLOCK);
    sockaddr_in pn{};
    len = sizeof pn;
    EXPECT_EQ(ws::getpeername(c, reinterpret_cast<sockaddr*>(&pn), &len), 0);
    EXPECT_EQ(pn.sin_port, a.sin_port);
    for (SOCKET x : {l, c, s}) ws::closesocket(x);
}

TEST(WsSockets, WaitAllFlagIsTranslated) {
    WsStarted started;
    TcpPair tcp;
    // The four bytes come in two parts 50 ms apart, so a receive without the flag would normally
    // return after the first two.
    std::thread writer([&] {
        ws::send(tcp.client, "ab", 2, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ws::send(tcp.client, "cd", 2, 0);
    });
    char buf[4];
    // Filled with port 9 beforehand, so that the check below can tell whether the receive wrote to
    // it.
    sockaddr_in from = LoopbackAddress(9);
    int fromlen = sizeof from;
    EXPECT_EQ(ws::recvfrom(tcp.server, buf, 4, WS_MSG_WAITALL, reinterpret_cast<sockaddr*>(&from),
                           &fromlen),
              4);
    writer.join();
    EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(ntohs(from.sin_port), 9);  // a stream names no source: left alone
    EXPECT_EQ(fromlen, 16);
    // An unsupported flag is refused, not ignored. Nothing is left in the stream, so a receive
    // that went ahead would block.
    EXPECT_EQ(ws::recv(tcp.server, buf, 4, 0x8000), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEOPNOTSUPP);
}

}  // namespace
}  // namespace qvt::testing
