// select() over loopback sockets.
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The destination is read back from `to`, so that socket must already be bound. A failed ASSERT
// leaves only this helper: the failure is recorded, but the calling test runs on.
void SendSelf(SOCKET from, SOCKET to) {
    sockaddr_in a = NameOf(to);
    ASSERT_EQ(ws::sendto(from, "x", 1, 0, Sa(a), sizeof a), 1);
}

// Only s[3] and s[1] have data waiting, so select has to shrink the caller's set in place: {s[3],
// s[2], s[1], s[0]} becomes {s[3], s[1]} with a count of 2.
TEST(WsSelect, ReadySocketsStayInTheirOrder) {
    WsStarted started;
    SOCKET s[4] = {BoundUdp(), BoundUdp(), BoundUdp(), BoundUdp()};
    SendSelf(s[0], s[3]);
    SendSelf(s[0], s[1]);
    // The set is filled in reverse order of creation, so a result put in creation order would have
    // s[1] first and fail the checks below.
    WS_fd_set r = SetOf({s[3], s[2], s[1], s[0]});
    WS_timeval tv{2, 0};
    ASSERT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 2);
    ASSERT_EQ(r.fd_count, 2u);
    EXPECT_EQ(r.fd_array[0], s[3]);
    EXPECT_EQ(r.fd_array[1], s[1]);
    EXPECT_TRUE(ws::fdIsSet(s[1], &r));
    EXPECT_FALSE(ws::fdIsSet(s[2], &r));
    // Counted once per set: the same socket readable and writable counts 2.
    WS_fd_set r2 = SetOf({s[1]});
    // The datagram on s[1] is still unread, so s[1] counts once for reading; both idle UDP sockets
    // can be written, which adds two: 1 + 2 = 3.
    WS_fd_set w2 = SetOf({s[1], s[2]});
    EXPECT_EQ(ws::select(0, &r2, &w2, nullptr, &tv), 3);
    for (SOCKET x : s) ws::closesocket(x);
}

TEST(WsSelect, TimesOutWithEmptySets) {
    WsStarted started;
    SOCKET s = BoundUdp();
    WS_fd_set r = SetOf({s});
    // The second field is in microseconds, so this is 150 ms. The lower bound below is 140 ms,
    // which leaves room for clock granularity.
    WS_timeval tv{0, 150000};
    auto t0 = Clock::now();
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 0);
    auto waited = Clock::now() - t0;
    // A time-out empties the caller's set, so r has to be filled again before the next call can
    // watch anything.
    EXPECT_EQ(r.fd_count, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::seconds(2));
    // A zero time-out polls.
    r = SetOf({s});
    WS_timeval zero{0, 0};
    t0 = Clock::now();
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &zero), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
    ws::closesocket(s);
}

// Without a time-out only the datagram can end the wait. The sender sleeps first so that select is
// normally blocked by then; if the data came earlier, the result would still be 1.
TEST(WsSelect, NullTimeOutWaitsForData) {
    WsStarted started;
    SOCKET a = BoundUdp(), b = BoundUdp();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendSelf(a, b);
    });
    WS_fd_set r = SetOf({b});
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, nullptr), 1);
    // The thread uses a and b by reference, so it must have finished before they are closed.
    t.join();
    ws::closesocket(a);
    ws::closesocket(b);
}

// Signals and descriptor numbers are POSIX's.
#if !defined(_WIN32)
void OnSignal(int) {}

// Signals arrive about every 40 ms, up to five of them, within a wait of 300 ms. A select that
// passed EINTR on would fail or return after the first one, far below the 290 ms checked at the
// end.
TEST(WsSelect, SignalDoesNotCutTheWaitShort) {
    WsStarted started;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: ppoll sees EINTR
    struct sigaction old {};
    ::sigaction(SIGUSR1, &sa, &old);
    SOCKET s = BoundUdp();
    // The signals must hit the thread that sits in select, so its id is taken here and not inside
    // the sender.
    pthread_t self = ::pthread_self();
    // Atomic because both threads use it. It is tested before each sleep, so one more signal can
    // still follow after it is set.
    std::atomic<bool> done{false};
    std::thread t([&] {
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            ::pthread_kill(self, SIGUSR1);
        }
    });
    WS_fd_set r = SetOf({s});
    WS_timeval tv{0, 300000};
    auto t0 = Clock::now();
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 0);
    auto waited = Clock::now() - t0;
    done = true;
    // Join before the old action is restored: a late SIGUSR1 under the default action would end
    // the process.
    t.join();
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(2));
    ::sigaction(SIGUSR1, &old, nullptr);
    ws::closesocket(s);
}

// A host fd_set usually has room for descriptors 0 to 1023 only. A select built on one could not
// watch descriptor 1500, whereas a Winsock set lists handle values and has no such bound.
TEST(WsSelect, WorksForDescriptorsAbove1023) {
    WsStarted started;
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The soft limit can rise only to the hard one. With a hard limit of 4096 it becomes 2048;
    // with 1024 it stays at 1024 and the test is skipped below.
    if (rl.rlim_cur < 2048) {
        rl.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    // The limit is one more than the highest descriptor allowed, so number 1500 needs at least
    // 1501.
    if (rl.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    SOCKET a = BoundUdp(), b = BoundUdp();
    // Handles are descriptors plus one: b - 1 is b's descriptor, and the copy at 1500 has the
    // handle 1501. Both name the same socket, so what is sent to b can be read through high.
    ASSERT_EQ(::dup2(static_cast<int>(b - 1), 1500), 1500);
    SOCKET high = 1501;
    WS_fd_set r = SetOf({high});
    WS_timeval zero{0, 0};
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &zero), 0);
    SendSelf(a, b);
    r = SetOf({high});
    WS_timeval tv{2, 0};
    ASSERT_EQ(ws::select(0, &r, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(r.fd_array[0], high);
    char c;
    EXPECT_EQ(ws::recv(high, &c, 1, 0), 1);
    // This closes the duplicate alone; b keeps its own descriptor and is closed separately.
    EXPECT_EQ(ws::closesocket(high), 0);
    ws::closesocket(a);
    ws::closesocket(b);
}

#endif

TEST(WsSelect, UrgentDataShowsInTheExceptionSet) {
    WsStarted started;
    TcpPair tcp;
    WS_fd_set e = SetOf({tcp.server});
    WS_timeval zero{0, 0};
    EXPECT_EQ(ws::select(0, nullptr, nullptr, &e, &zero), 0);
    // Winsock's answer is true when no urgent data waits to be read, so the value goes from 1 to 0
    // when the byte arrives.
    uint32_t atMark = 0;
    ASSERT_EQ(ws::ioctlsocket(tcp.server, WS_SIOCATMARK, &atMark), 0);
    EXPECT_EQ(atMark, 1u);  // nothing urgent waits
    ASSERT_EQ(ws::send(tcp.client, "!", 1, WS_MSG_OOB), 1);
    e = SetOf({tcp.server});
    WS_timeval tv{2, 0};
    // Besides checking the set, this wait makes sure the urgent byte has arrived before the mark
    // is queried and the byte is read.
    ASSERT_EQ(ws::select(0, nullptr, nullptr, &e, &tv), 1);
    EXPECT_EQ(e.fd_array[0], tcp.server);
    ASSERT_EQ(ws::ioctlsocket(tcp.server, WS_SIOCATMARK, &atMark), 0);
    EXPECT_EQ(atMark, 0u);
    char c = 0;
    EXPECT_EQ(ws::recv(tcp.server, &c, 1, WS_MSG_OOB), 1);
    EXPECT_EQ(c, '!');
    // Reading the byte with the out-of-band flag ended the exceptional state, so the refilled set
    // comes back empty.
    e = SetOf({tcp.server});
    EXPECT_EQ(ws::select(0, nullptr, nullptr, &e, &zero), 0);
}

TEST(WsSelect, FailedNonBlockingConnectShowsInTheExceptionSetOnly) {
    WsStarted started;
    SOCKET probe = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress();
    ASSERT_EQ(ws::bind(probe, Sa(a), sizeof a), 0);
    // Takes over the probe's real port before the probe is closed; afterwards the address has no
    // listener.
    a = NameOf(probe);
    ws::closesocket(probe);  // nobody listens there now
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    uint32_t on = 1;
    ASSERT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
    int r = ws::connect(s, Sa(a), sizeof a);
    // A connect that has already succeeded or been refused leaves nothing pending for select to
    // report, so the rest would not apply.
    if (r == 0 || ws::lastError() != WSAEWOULDBLOCK) GTEST_SKIP() << "connect finished at once";
    WS_fd_set w = SetOf({s});
    WS_fd_set e = SetOf({s});
    WS_timeval tv{2, 0};
    // Host polling commonly marks a failed connect as writable too. Winsock reports it as
    // exceptional only, so the count is 1 and not 2.
    ASSERT_EQ(ws::select(0, nullptr, &w, &e, &tv), 1);
    EXPECT_EQ(w.fd_count, 0u);
    ASSERT_EQ(e.fd_count, 1u);
    // POSIX hosts clear the pending error when SO_ERROR is read, so the write-set check further
    // down runs on a socket whose error has already been fetched.
    int err = 0, len = sizeof err;
    EXPECT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_ERROR, reinterpret_cast<char*>(&err), &len),
              0);
    EXPECT_EQ(err, WSAECONNREFUSED);
    // Only the write set: a failed connect is not writable; it times out.
    w = SetOf({s});
    WS_timeval shortWait{0, 100000};
    EXPECT_EQ(ws::select(0, nullptr, &w, nullptr, &shortWait), 0);
    ws::closesocket(s);
}

TEST(WsSelect, BadArguments) {
    WsStarted started;
    // A zero time-out keeps a call that is accepted by mistake from blocking the test.
    WS_timeval zero{0, 0};
    EXPECT_EQ(ws::select(0, nullptr, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
    SOCKET s = BoundUdp();
    NonSocketHandle pipe;
    // The good socket comes first: one bad member is enough to fail the whole call.
    WS_fd_set r = SetOf({s, pipe.handle});
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    r = SetOf({s, 0});
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    r = SetOf({s});
    // A default Winsock set has 64 places, so 65 is out of range by one. The count itself is the
    // bad argument, although the first member is valid.
    r.fd_count = 65;
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
    r = SetOf({s});
    WS_timeval negative{-1, 0};
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &negative), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAEINVAL);
    // Sets without members, whatever the time-out.
    WS_fd_set empty[3] = {};
    WS_timeval wait{0, 100000};
    // With a null time-out a wait on no sockets would never end, so the refusal has to come before
    // any waiting.
    const WS_timeval* waits[] = {nullptr, &zero, &wait};
    for (const WS_timeval* tv : waits) {
        // The calls before this one left the same code, so it is cleared to prove that this call
        // sets it.
        ws::setLastError(0);
        EXPECT_EQ(ws::select(0, &empty[0], &empty[1], &empty[2], tv), SOCKET_ERROR);
        EXPECT_EQ(ws::lastError(), WSAEINVAL);
    }
    ws::closesocket(s);
}

TEST(WsSelect, PeerCloseMakesTheStreamReadable) {
    WsStarted started;
    TcpPair tcp;
    WS_fd_set r = SetOf({tcp.server});
    WS_timeval zero{0, 0};
    // The open, idle stream is not readable, so the readiness found later comes from the close.
    EXPECT_EQ(ws::select(0, &r, nullptr, nullptr, &zero), 0);
    ws::closesocket(tcp.client);
    // The closed handle must not stay in tcp, as its number may be given to another socket.
    tcp.client = INVALID_SOCKET;
    r = SetOf({tcp.server});
    WS_fd_set e = SetOf({tcp.server});
    WS_timeval tv{2, 0};
    // The end of a stream counts as readable because a receive would return 0 at once without
    // blocking.
    EXPECT_EQ(ws::select(0, &r, nullptr, &e, &tv), 1);
    EXPECT_EQ(r.fd_count, 1u);
    EXPECT_EQ(e.fd_count, 0u);  // an orderly end is no exception
}

// What select says of sockets in a given state: a row for each, with the
// sets Winsock reports it in.
struct StateCase {
    const char* what;
    // Returns the socket to examine, either one of the given pair's or a new one. The loop tells
    // these apart to decide what it has to close.
    std::function<SOCKET(TcpPair&)> make;
    bool readable, writable, exceptional;
};

TEST(WsSelect, WhatEachStateShows) {
    WsStarted started;
    auto urgentInline = [](TcpPair& t) {
        // The option has to be on before the byte is sent, so that it joins the normal stream and
        // makes the socket readable rather than exceptional.
        EXPECT_EQ(SetIntOption(t.server, WS_SOL_SOCKET, WS_SO_OOBINLINE, 1), 0);
        EXPECT_EQ(ws::send(t.client, "!", 1, WS_MSG_OOB), 1);
        EXPECT_TRUE(Readable(t.server));
        return t.server;
    };
    std::vector<StateCase> cases = {
        {"unconnected stream", [](TcpPair&) { return ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0); },
         false, false, false},
        {"bound, unconnected stream",
         [](TcpPair&) {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             sockaddr_in a = LoopbackAddress();
             EXPECT_EQ(ws::bind(s, Sa(a), sizeof a), 0);
             return s;
         },
         false, false, false},
        {"idle listener", [](TcpPair& t) { return t.listener; }, false, false, false},
        {"idle connected stream", [](TcpPair& t) { return t.client; }, false, true, false},
        {"urgent data, SO_OOBINLINE set", urgentInline, true, true, false},
        {"urgent data",
         [](TcpPair& t) {
             EXPECT_EQ(ws::send(t.client, "!", 1, WS_MSG_OOB), 1);
             WS_fd_set e = SetOf({t.server});
             WS_timeval tv{2, 0};
             // The loop polls without waiting, so the urgent byte must have arrived before the row
             // is judged.
             EXPECT_EQ(ws::select(0, nullptr, nullptr, &e, &tv), 1);
             return t.server;
         },
         false, true, true},
        {"idle UDP socket", [](TcpPair&) { return BoundUdp(); }, false, true, false},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair tcp;
        SOCKET s = c.make(tcp);
        WS_fd_set r = SetOf({s}), w = SetOf({s}), e = SetOf({s});
        WS_timeval zero{0, 0};
        int n = ws::select(0, &r, &w, &e, &zero);
        // Each set that keeps the socket adds one: the plain urgent data row gives 0 + 1 + 1 = 2.
        EXPECT_EQ(n, int{c.readable} + int{c.writable} + int{c.exceptional});
        EXPECT_EQ(r.fd_count, c.readable ? 1u : 0u);
        EXPECT_EQ(w.fd_count, c.writable ? 1u : 0u);
        EXPECT_EQ(e.fd_count, c.exceptional ? 1u : 0u);
        // The pair's own sockets are left to the pair; a socket made for the row is closed here.
        if (s != tcp.listener && s != tcp.client && s != tcp.server) ws::closesocket(s);
    }
    // Two unconnected streams in both sets: nothing is ready.
    SOCKET a = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    SOCKET b = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    // Some hosts' poll reports an unconnected stream as hung up and writable at once. Such answers
    // must be filtered out without ending the wait, for several sockets in two sets as well.
    WS_fd_set r = SetOf({a, b}), w = SetOf({a, b});
    WS_timeval shortWait{0, 50000};
    EXPECT_EQ(ws::select(0, &r, &w, nullptr, &shortWait), 0);
    ws::closesocket(a);
    ws::closesocket(b);
}

// With SO_OOBINLINE the urgent byte is read as data: the poll before a
// receive finds nothing exceptional and the receive returns the byte.
TEST(WsSelect, UrgentDataInLineIsReadAsData) {
    WsStarted started;
    TcpPair tcp;
    ASSERT_EQ(SetIntOption(tcp.server, WS_SOL_SOCKET, WS_SO_OOBINLINE, 1), 0);
    ASSERT_EQ(ws::send(tcp.client, "ab", 2, 0), 2);
    ASSERT_EQ(ws::send(tcp.client, "!", 1, WS_MSG_OOB), 1);
    std::string got;
    // The three bytes may arrive in one receive or in several, and a host may stop a read at the
    // urgent mark, so pieces are collected for up to ten turns.
    for (int i = 0; i < 10 && got.size() < 3; ++i) {
        WS_fd_set e = SetOf({tcp.server});
        WS_timeval zero{0, 0};
        ASSERT_EQ(ws::select(0, nullptr, nullptr, &e, &zero), 0);
        ASSERT_TRUE(Readable(tcp.server));
        char b[8];
        int n = ws::recv(tcp.server, b, sizeof b, 0);
        ASSERT_GT(n, 0) << ws::lastError();
        // A receive writes no terminator, so exactly n bytes are appended.
        got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ab!");
}

}  // namespace
}  // namespace qvt::testing
