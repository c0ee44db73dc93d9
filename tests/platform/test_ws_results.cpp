// The socket calls give Winsock's results where a caller can tell: one table
// of cases for each family of calls, each row with the result Winsock gives.
#include <chrono>
#include <cstring>
#include <thread>

#include "support/netns.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The socket's SO_TYPE, or the creation's failure.
Outcome TypeOfNew(int family, int type, int protocol) {
    SOCKET s = ws::socket(family, type, protocol);
    // The failure is recorded at once, before another socket call can replace the last error.
    if (s == INVALID_SOCKET) return Did(s);
    int t = IntOption(s, WS_SOL_SOCKET, WS_SO_TYPE);
    ws::closesocket(s);
    // A created socket's type is carried as the success value, so a row can name the type it
    // expects.
    return Ok(t);
}

// A type of 0 is filled in from the protocol, while a type and protocol that contradict each other
// are refused with WSAEPROTONOSUPPORT. Protocols outside the valid range, 300 and -1 here, give
// that same error rather than one for a bad argument.
TEST(WsResults, Create) {
    WsStarted started;
    // A row holds a name, a function to run and the expected outcome. The functions make and close
    // their own sockets, so no row depends on another.
    RunCases({
        {"no type takes TCP's", [] { return TypeOfNew(WS_AF_INET, 0, WS_IPPROTO_TCP); },
         Ok(WS_SOCK_STREAM)},
        {"no type takes UDP's", [] { return TypeOfNew(WS_AF_INET, 0, WS_IPPROTO_UDP); },
         Ok(WS_SOCK_DGRAM)},
        {"stream over UDP", [] { return TypeOfNew(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_UDP); },
         Fails(WSAEPROTONOSUPPORT)},
        {"datagram over TCP", [] { return TypeOfNew(WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_TCP); },
         Fails(WSAEPROTONOSUPPORT)},
        {"protocol out of range", [] { return TypeOfNew(WS_AF_INET, WS_SOCK_DGRAM, 300); },
         Fails(WSAEPROTONOSUPPORT)},
        {"negative protocol", [] { return TypeOfNew(WS_AF_INET, WS_SOCK_STREAM, -1); },
         Fails(WSAEPROTONOSUPPORT)},
        {"unknown family", [] { return TypeOfNew(99, WS_SOCK_STREAM, 0); }, Fails(WSAEAFNOSUPPORT)},
        {"unknown type", [] { return TypeOfNew(WS_AF_INET, 9, 0); }, Fails(WSAESOCKTNOSUPPORT)},
    });
}

TEST(WsResults, BindListenAccept) {
    WsStarted started;
    RunCases({
        {"listen on an unbound socket",
         [] {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             // The outcome is taken before the close, since closesocket may change the last error.
             // The same order is kept wherever a row closes sockets itself.
             Outcome o = Did(ws::listen(s, 5));
             ws::closesocket(s);
             return o;
         },
         Fails(WSAEINVAL)},
        {"listen twice",
         [] {
             TcpPair tcp;
             // The pair's listener is already listening, so this is the second call, and it
             // succeeds.
             return Did(ws::listen(tcp.listener, 5));
         },
         Ok()},
        {"accept with a record and no length",
         [] {
             TcpPair tcp;
             sockaddr_in a = NameOf(tcp.listener);
             SOCKET c = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             // The host completes the connection and queues it on the listener, so a blocking
             // connect returns before accept is called and one thread is enough.
             EXPECT_EQ(ws::connect(c, Sa(a), sizeof a), 0);
             sockaddr_in peer{};
             // A record without a length is not an error in Winsock; the connection is accepted
             // all the same. Nothing is said about the record's contents, so peer is not checked.
             SOCKET s = ws::accept(tcp.listener, reinterpret_cast<sockaddr*>(&peer), nullptr);
             Outcome o = Did(s);
             if (s != INVALID_SOCKET) ws::closesocket(s);
             ws::closesocket(c);
             return o;
         },
         Ok()},
        {"accept with a short length",
         [] {
             TcpPair tcp;
             sockaddr_in peer{};
             // Eight bytes are too few for a sockaddr_in, which takes 16. No further connection is
             // waiting, so the length must be refused up front: a blocking accept would otherwise
             // hang here.
             int len = 8;
             return Did(ws::accept(tcp.listener, reinterpret_cast<sockaddr*>(&peer), &len));
         },
         Fails(WSAEFAULT)},
        {"accept on a socket that does not listen",
         [] {
             TcpPair tcp;
             // Null for both record and length is allowed, so the error can come only from the
             // socket being a connected one.
             return Did(ws::accept(tcp.client, nullptr, nullptr));
         },
         Fails(WSAEINVAL)},
    });
}

// A non-blocking connect that stays under way: to an address on a link
// where nobody answers, inside a namespace of the test's own.
TEST(WsResults, PeerOfAConnectUnderWay) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no network namespaces";
    VethPair net;
    ASSERT_TRUE(net.ok);
    // Entered before the socket is created, since that is when a socket gets its namespace.
    EnterNamespace in(net.host);
    ASSERT_TRUE(in.ok());
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    uint32_t on = 1;
    ASSERT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
    sockaddr_in nowhere = LoopbackAddress(9);
    // Port 9 is kept and only the address is replaced. The neighbour lookup gets no answer, so the
    // connect is neither accepted nor refused for the length of the test.
    inet_pton(AF_INET, "10.77.0.9", &nowhere.sin_addr);  // no such neighbour
    ASSERT_EQ(Did(ws::connect(s, Sa(nowhere), sizeof nowhere)), Fails(WSAEWOULDBLOCK));
    sockaddr_in peer{};
    int len = sizeof peer;
    // Linux reports no peer until a connection is made, so this address has to come from what was
    // passed to connect.
    EXPECT_EQ(Did(ws::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len)), Ok());
    EXPECT_EQ(peer.sin_addr.s_addr, nowhere.sin_addr.s_addr);
    EXPECT_EQ(peer.sin_port, nowhere.sin_port);
    // Neither readable nor writable nor failed while under way.
    WS_fd_set r = SetOf({s}), w = SetOf({s}), e = SetOf({s});
    WS_timeval zero{0, 0};
    // A zero time polls once without waiting, and 0 means that none of the three sets has an
    // entry. It has to come before the host gives up on the silent address.
    EXPECT_EQ(ws::select(0, &r, &w, &e, &zero), 0);
    ws::closesocket(s);
}

// A refused connect, blocking or not, and what the socket says afterwards.
TEST(WsResults, Connect) {
    WsStarted started;
    RunCases({
        {"blocking connect to a closed port",
         [] {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             sockaddr_in a = LoopbackAddress(ClosedPort());
             // Nobody listens on the port, so loopback answers with a refusal at once and the
             // blocking call returns it directly.
             Outcome o = Did(ws::connect(s, Sa(a), sizeof a));
             ws::closesocket(s);
             return o;
         },
         Fails(WSAECONNREFUSED)},
        {"after a refused blocking connect: not writable, not readable",
         [] {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             sockaddr_in a = LoopbackAddress(ClosedPort());
             EXPECT_EQ(ws::connect(s, Sa(a), sizeof a), SOCKET_ERROR);
             WS_fd_set r = SetOf({s}), w = SetOf({s});
             WS_timeval zero{0, 0};
             // Linux would call a socket in this state both readable and writable. In Winsock it
             // is simply unconnected again, so the poll finds nothing.
             Outcome o = Did(ws::select(0, &r, &w, nullptr, &zero));
             ws::closesocket(s);
             return o;
         },
         Ok(0)},
        {"refused non-blocking connect: exception set only",
         [] {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             uint32_t on = 1;
             EXPECT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
             sockaddr_in a = LoopbackAddress(ClosedPort());
             // Winsock says WSAEWOULDBLOCK for a connect that has started, where the host has a
             // separate in-progress error.
             EXPECT_EQ(Did(ws::connect(s, Sa(a), sizeof a)), Fails(WSAEWOULDBLOCK));
             WS_fd_set r = SetOf({s}), w = SetOf({s}), e = SetOf({s});
             WS_timeval tv{2, 0};
             // Waits up to two seconds for the refusal. The result counts entries over all three
             // sets, so 1 together with the checks below means the exception set alone.
             Outcome o = Did(ws::select(0, &r, &w, &e, &tv));
             // select leaves only the ready sockets in the sets, which is also why they are filled
             // again before the second call.
             EXPECT_EQ(r.fd_count + w.fd_count, 0u);
             EXPECT_EQ(e.fd_count, 1u);
             // And again: the failure stays.
             r = SetOf({s}), w = SetOf({s}), e = SetOf({s});
             EXPECT_EQ(ws::select(0, &r, &w, &e, &tv), 1);
             EXPECT_EQ(e.fd_count, 1u);
             ws::closesocket(s);
             return o;
         },
         Ok(1)},
        {"SO_ERROR of a refused non-blocking connect, read three times",
         [] {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             uint32_t on = 1;
             EXPECT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
             sockaddr_in a = LoopbackAddress(ClosedPort());
             // The result is not checked here because the row above does so. What matters is
             // waiting for the refusal before SO_ERROR is read.
             ws::connect(s, Sa(a), sizeof a);
             WS_fd_set e = SetOf({s});
             WS_timeval tv{2, 0};
             EXPECT_EQ(ws::select(0, nullptr, nullptr, &e, &tv), 1);
             // On Linux reading SO_ERROR clears it, so the second read would give 0. Winsock keeps
             // the error, and all three reads must agree on WSAECONNREFUSED.
             int first = IntOption(s, WS_SOL_SOCKET, WS_SO_ERROR);
             int second = IntOption(s, WS_SOL_SOCKET, WS_SO_ERROR);
             int third = IntOption(s, WS_SOL_SOCKET, WS_SO_ERROR);
             ws::closesocket(s);
             EXPECT_EQ(first, second);
             EXPECT_EQ(second, third);
             return Ok(third);
         },
         Ok(WSAECONNREFUSED)},
        {"SO_ERROR of a connected socket",
         [] {
             TcpPair tcp;
             // The baseline for the row above: with no failure the option reads 0.
             return Ok(IntOption(tcp.client, WS_SOL_SOCKET, WS_SO_ERROR));
         },
         Ok(0)},
    });
}

// Waits (bounded) until the peer's reset has reached s.
void AwaitReset(SOCKET s) {
    WS_fd_set e{};
    for (int i = 0; i < 200; ++i) {
        // Filled anew in each turn, since select takes out a socket that is not ready.
        WS_fd_set r = SetOf({s});
        WS_timeval tv{0, 10000};
        // Being readable is not enough: the peer's ordinary close has already made the socket
        // readable. Only a pending error shows that the reset has come.
        if (ws::select(0, &r, nullptr, &e, &tv) == 1 && IntOption(s, WS_SOL_SOCKET, WS_SO_ERROR)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The client of a pair whose server closed with a reset.
struct ResetPair {
    TcpPair tcp;
    ResetPair() {
        // Lingering on with a time of 0 makes the close drop the connection with a reset instead
        // of ending it in order.
        WS_linger hard{1, 0};
        EXPECT_EQ(ws::setsockopt(tcp.server, WS_SOL_SOCKET, WS_SO_LINGER,
                                 reinterpret_cast<const char*>(&hard), sizeof hard),
                  0);
        ws::closesocket(tcp.server);
        // The handle is closed already, so the pair must not keep it: the number may be given to
        // another socket.
        tcp.server = INVALID_SOCKET;
        EXPECT_TRUE(Readable(tcp.client));
    }
};

TEST(WsResults, SendAndReceive) {
    WsStarted started;
    // One buffer serves all rows, as they check lengths and errors and never the bytes.
    char b[16];
    RunCases({
        {"receive after a reset",
         [&] {
             ResetPair p;
             return Did(ws::recv(p.tcp.client, b, sizeof b, 0));
         },
         Fails(WSAECONNRESET)},
        {"every receive after a reset",
         [&] {
             ResetPair p;
             // Linux hands out the reset once and then reports the end of the stream, so the first
             // two results are thrown away and the third must still be WSAECONNRESET.
             ws::recv(p.tcp.client, b, sizeof b, 0);
             ws::recv(p.tcp.client, b, sizeof b, 0);
             return Did(ws::recv(p.tcp.client, b, sizeof b, 0));
         },
         Fails(WSAECONNRESET)},
        {"receive after a send that met the reset",
         [&] {
             ResetPair p;
             // The send can use up the host's pending error, after which a plain receive would
             // return 0. Its own result is left open.
             ws::send(p.tcp.client, "x", 1, 0);
             return Did(ws::recv(p.tcp.client, b, sizeof b, 0));
         },
         Fails(WSAECONNRESET)},
        {"receive after the peer shut down and closed: the end",
         [&] {
             TcpPair tcp;
             // Shutting down first and leaving no unread data gives an orderly end, so the receive
             // returns 0 and not an error as in the reset rows.
             ws::shutdown(tcp.server, 2);
             ws::closesocket(tcp.server);
             tcp.server = INVALID_SOCKET;
             EXPECT_TRUE(Readable(tcp.client));
             return Did(ws::recv(tcp.client, b, sizeof b, 0));
         },
         Ok(0)},
        {"receive after sending to a peer that shut down and closed",
         [&] {
             TcpPair tcp;
             ws::shutdown(tcp.server, 2);
             ws::closesocket(tcp.server);
             tcp.server = INVALID_SOCKET;
             EXPECT_TRUE(Readable(tcp.client));
             // The end is read first, so the only thing left for the later receive to find is the
             // reset.
             EXPECT_EQ(ws::recv(tcp.client, b, sizeof b, 0), 0);
             EXPECT_EQ(ws::send(tcp.client, "late", 4, 0), 4);  // the peer answers with a reset
             // The send returns once the host has taken the bytes, before the answer is back.
             // Without the wait, the receive could still see the old end and return 0.
             AwaitReset(tcp.client);
             Outcome o = Did(ws::recv(tcp.client, b, sizeof b, 0));
             // WSAECONNABORTED would do as well.
             if (o == Fails(WSAECONNABORTED)) o = Fails(WSAECONNRESET);
             return o;
         },
         Fails(WSAECONNRESET)},
        {"receive after our own SD_RECEIVE",
         [&] {
             TcpPair tcp;
             // The byte is sent before the shutdown because Linux still hands over queued data
             // afterwards, which would give 1 here. Winsock refuses the receive regardless.
             EXPECT_EQ(ws::send(tcp.server, "x", 1, 0), 1);
             EXPECT_EQ(ws::shutdown(tcp.client, 0), 0);
             return Did(ws::recv(tcp.client, b, sizeof b, 0));
         },
         Fails(WSAESHUTDOWN)},
        {"receive after our own SD_BOTH",
         [&] {
             TcpPair tcp;
             EXPECT_EQ(ws::shutdown(tcp.client, 2), 0);
             return Did(ws::recv(tcp.client, b, sizeof b, 0));
         },
         Fails(WSAESHUTDOWN)},
        {"a 0-byte receive with data waiting is no end",
         [&] {
             TcpPair tcp;
             EXPECT_EQ(ws::send(tcp.server, "x", 1, 0), 1);
             EXPECT_TRUE(Readable(tcp.client));
             // Asking for no bytes gives 0 even though one is waiting, so a 0 from this call says
             // nothing about the connection.
             return Did(ws::recv(tcp.client, b, 0, 0));
         },
         Ok(0)},
        {"send on an unconnected UDP socket",
         [] {
             SOCKET s = BoundUdp();
             // The socket has a local address but no peer, and send has no way to name one.
             Outcome o = Did(ws::send(s, "x", 1, 0));
             ws::closesocket(s);
             return o;
         },
         Fails(WSAENOTCONN)},
        {"sendto on a connected stream ignores the address",
         [&] {
             TcpPair tcp;
             sockaddr_in elsewhere = LoopbackAddress(ClosedPort());
             // The address leads to a closed port, so the three bytes can reach the server only if
             // the address is ignored and the connection is used.
             Outcome o = Did(ws::sendto(tcp.client, "abc", 3, 0, Sa(elsewhere), sizeof elsewhere));
             EXPECT_TRUE(Readable(tcp.server));
             EXPECT_EQ(ws::recv(tcp.server, b, sizeof b, 0), 3);
             return o;
         },
         Ok(3)},
        {"sendto on a connected stream with a bad address",
         [&] {
             TcpPair tcp;
             // A length of 2 does not even cover the family and a port, yet a connected stream
             // must not look at it.
             return Did(ws::sendto(tcp.client, "abc", 3, 0, Sa(LoopbackAddress()), 2));
         },
         Ok(3)},
        {"recvfrom on a stream ignores the record and its length",
         [&] {
             TcpPair tcp;
             EXPECT_EQ(ws::send(tcp.client, "abc", 3, 0), 3);
             EXPECT_TRUE(Readable(tcp.server));
             sockaddr_in from{};
             int len = 2;  // too short for any record
             // The length goes in as 2 and must come out as 2, which shows that no record was
             // written for a stream.
             Outcome o = Did(ws::recvfrom(tcp.server, b, sizeof b, 0,
                                          reinterpret_cast<sockaddr*>(&from), &len));
             EXPECT_EQ(len, 2);
             return o;
         },
         Ok(3)},
        {"recvfrom on a stream with a record and no length",
         [&] {
             TcpPair tcp;
             EXPECT_EQ(ws::send(tcp.client, "abc", 3, 0), 3);
             EXPECT_TRUE(Readable(tcp.server));
             sockaddr_in from{};
             // On a datagram socket a sender's address would matter here; on a stream both
             // arguments are passed over, so the missing length is no fault.
             return Did(ws::recvfrom(tcp.server, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from),
                                     nullptr));
         },
         Ok(3)},
    });
}

// Connected UDP towards a closed port: every send goes, the receive reports
// the port-unreachables.
TEST(WsResults, ConnectedUdpTowardsAClosedPort) {
    WsStarted started;
    SOCKET s = BoundUdp();
    sockaddr_in to = LoopbackAddress(ClosedPort(WS_SOCK_DGRAM));
    // Only a connected UDP socket is told of the refusal, as the host can then match the ICMP
    // message to it.
    ASSERT_EQ(ws::connect(s, Sa(to), sizeof to), 0);
    int sent = 0;
    for (int i = 0; i < 10; ++i) {
        if (ws::send(s, "ping", 4, 0) == 4) ++sent;
        // Waiting makes the order certain: without it some sends could run before any refusal had
        // come and would succeed for the wrong reason.
        EXPECT_TRUE(Readable(s)) << i;  // its ICMP has come before the next send
    }
    EXPECT_EQ(sent, 10);
    char b[8];
    // A bound on the receive, so that a lost refusal fails the test after two seconds instead of
    // blocking it.
    uint32_t ms = 2000;
    ASSERT_EQ(
        ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms),
        0);
    EXPECT_TRUE(Readable(s));  // the refusal waits for the receive
    // For UDP the code is WSAECONNRESET, not the WSAECONNREFUSED that a TCP connect gets.
    EXPECT_EQ(Did(ws::recv(s, b, sizeof b, 0)), Fails(WSAECONNRESET));
    ws::closesocket(s);
}

// The values of how are 0 for receiving, 1 for sending and 2 for both. The rows cover which
// sockets may be shut down, what a refused shutdown leaves behind, and what later calls return.
TEST(WsResults, Shutdown) {
    WsStarted started;
    char b[4];
    RunCases({
        {"SD_RECEIVE of a listener",
         [] {
             TcpPair tcp;
             // Linux accepts this and stops the listener, so the refusal has to be made before the
             // host is asked.
             return Did(ws::shutdown(tcp.listener, 0));
         },
         Fails(WSAENOTCONN)},
        {"SD_SEND of a listener",
         [] {
             TcpPair tcp;
             return Did(ws::shutdown(tcp.listener, 1));
         },
         Fails(WSAENOTCONN)},
        {"SD_BOTH of a listener",
         [] {
             TcpPair tcp;
             return Did(ws::shutdown(tcp.listener, 2));
         },
         Fails(WSAENOTCONN)},
        {"a listener after each shutdown still accepts",
         [] {
             TcpPair tcp;
             // The results are skipped since the three rows above check them. This row asks
             // whether the refusals had any effect on the listener, so a new client must still get
             // through.
             for (int how : {0, 1, 2}) ws::shutdown(tcp.listener, how);
             sockaddr_in a = NameOf(tcp.listener);
             SOCKET c = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             EXPECT_EQ(ws::connect(c, Sa(a), sizeof a), 0);
             SOCKET s = ws::accept(tcp.listener, nullptr, nullptr);
             Outcome o = Did(s);
             if (s != INVALID_SOCKET) ws::closesocket(s);
             ws::closesocket(c);
             return o;
         },
         Ok()},
        {"an unconnected stream",
         [] {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             Outcome o = Did(ws::shutdown(s, 1));
             ws::closesocket(s);
             return o;
         },
         Fails(WSAENOTCONN)},
        {"an unconnected stream connects after a refused shutdown",
         [] {
             TcpPair tcp;
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             // A refused shutdown must leave no mark on the socket. If the sending side stayed
             // closed, the connect might work but the send below would fail.
             EXPECT_EQ(ws::shutdown(s, 2), SOCKET_ERROR);
             sockaddr_in a = NameOf(tcp.listener);
             EXPECT_EQ(ws::connect(s, Sa(a), sizeof a), 0);
             // Nobody accepts this connection, yet the byte counts as sent because the host
             // buffers it for the queued connection.
             Outcome o = Did(ws::send(s, "x", 1, 0));
             ws::closesocket(s);
             return o;
         },
         Ok(1)},
        {"UDP SD_BOTH",
         [] {
             SOCKET s = BoundUdp();
             // Linux reports an unconnected UDP socket as not connected here, though Winsock
             // allows the call.
             Outcome o = Did(ws::shutdown(s, 2));
             ws::closesocket(s);
             return o;
         },
         Ok()},
        {"UDP receive after SD_RECEIVE",
         [&] {
             SOCKET s = BoundUdp();
             sockaddr_in self = NameOf(s);
             EXPECT_EQ(ws::shutdown(s, 0), 0);
             SOCKET t = BoundUdp();
             // The datagram is sent after the shutdown and goes to a port that still exists. The
             // receive must neither deliver it nor wait.
             EXPECT_EQ(ws::sendto(t, "x", 1, 0, Sa(self), sizeof self), 1);
             Outcome o = Did(ws::recv(s, b, sizeof b, 0));
             ws::closesocket(t);
             ws::closesocket(s);
             return o;
         },
         Fails(WSAESHUTDOWN)},
        {"UDP sendto after SD_SEND",
         [] {
             SOCKET s = BoundUdp();
             EXPECT_EQ(ws::shutdown(s, 1), 0);
             sockaddr_in self = NameOf(s);
             // The socket sends to its own bound address, so the destination is valid and the
             // failure can only come from the shutdown.
             Outcome o = Did(ws::sendto(s, "x", 1, 0, Sa(self), sizeof self));
             ws::closesocket(s);
             return o;
         },
         Fails(WSAESHUTDOWN)},
        {"a bad how",
         [] {
             TcpPair tcp;
             // The client is connected, so WSAENOTCONN is ruled out and the error must come from
             // the value 3.
             return Did(ws::shutdown(tcp.client, 3));
         },
         Fails(WSAEINVAL)},
    });
}

}  // namespace
}  // namespace qvt::testing
