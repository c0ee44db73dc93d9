// Closing: closesocket from another thread ends that socket's waits, the final
// clean-up closes every socket the service made, and a handle whose
// descriptor now holds something else never reaches it.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/child_process.h"
#include "support/host_net.h"
#include "support/wait.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs wait on its own thread, closes s from this one once it is waiting,
// and gives what the wait returned and how long it took.
template <typename Wait>
std::pair<Outcome, Clock::duration> CloseWhileWaiting(SOCKET s, Wait wait) {
    std::promise<int> started;
    auto t0 = Clock::now();
    auto done = std::async(std::launch::async, [&] {
#if defined(_WIN32)
        started.set_value(0);
#else
        started.set_value(static_cast<int>(::gettid()));
#endif
        return wait();
    });
    [[maybe_unused]] const int waiter = started.get_future().get();
#if defined(_WIN32)
    // No look at another thread's state here: give it the time to get in.
    std::this_thread::sleep_for(milliseconds(300));
#else
    EXPECT_TRUE(WaitUntil([&] { return ThreadBlockedInCall(waiter); }, 2000)) << "never blocked";
#endif
    EXPECT_EQ(ws::closesocket(s), 0);
    // A wait that was not woken could last for ever: the test process ends.
    if (done.wait_for(std::chrono::seconds(4)) != std::future_status::ready) {
        std::fprintf(stderr, "the wait went on after closesocket\n");
        std::_Exit(1);
    }
    Outcome o = done.get();
    return {o, Clock::now() - t0};
}

struct CloseCase {
    const char* what;
    std::function<SOCKET(TcpPair&)> pick;  // the socket to wait on and close
    std::function<Outcome(SOCKET)> wait;
    Outcome windows;
};

TEST(WsClose, ClosesocketFromAnotherThreadEndsTheWait) {
    WsStarted started;
    auto selectRead = [](SOCKET s) {
        WS_fd_set r = SetOf({s});
        WS_timeval tv{5, 0};
        Outcome o = Did(ws::select(0, &r, nullptr, nullptr, &tv));
        EXPECT_EQ(ws::fdIsSet(s, &r), 1);
        return o;
    };
    auto selectForever = [](SOCKET s) {
        WS_fd_set r = SetOf({s});
        return Did(ws::select(0, &r, nullptr, nullptr, nullptr));
    };
    char b[8];
    auto receive = [&](SOCKET s) {
        uint32_t ms = 5000;
        ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms);
        return Did(ws::recv(s, b, sizeof b, 0));
    };
    auto acceptOne = [](SOCKET s) { return Did(ws::accept(s, nullptr, nullptr)); };
    std::vector<CloseCase> cases = {
        {"select on a connected stream", [](TcpPair& t) { return t.server; }, selectRead, Ok(1)},
        {"select without a time-out", [](TcpPair& t) { return t.server; }, selectForever, Ok(1)},
        {"select on a bound UDP socket", [](TcpPair&) { return BoundUdp(); }, selectRead, Ok(1)},
        {"select on a connected UDP socket",
         [](TcpPair& t) {
             SOCKET u = BoundUdp();
             sockaddr_in to = NameOf(t.client);  // a peer that never sends
             EXPECT_EQ(ws::connect(u, Sa(to), sizeof to), 0);
             return u;
         },
         selectRead, Ok(1)},
        {"select on a listener", [](TcpPair& t) { return t.listener; }, selectRead, Ok(1)},
        {"select on a stream never connected",
         [](TcpPair&) { return ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0); }, selectRead, Ok(1)},
        {"blocking receive", [](TcpPair& t) { return t.server; }, receive, Fails(WSAEINTR)},
        {"blocking UDP receive", [](TcpPair&) { return BoundUdp(); }, receive, Fails(WSAEINTR)},
        {"blocking accept", [](TcpPair& t) { return t.listener; }, acceptOne, Fails(WSAEINTR)},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair tcp;
        SOCKET s = c.pick(tcp);
        sockaddr_in name{};
        if (s == tcp.listener) name = NameOf(s);
        auto [o, took] = CloseWhileWaiting(s, [&] { return c.wait(s); });
        if (s == tcp.listener) tcp.listener = INVALID_SOCKET;
        if (s == tcp.server) tcp.server = INVALID_SOCKET;
        EXPECT_EQ(o, c.windows) << c.what;
        EXPECT_LT(took, milliseconds(2000)) << c.what;
        if (name.sin_port != 0) {
            // The closed listener's port takes no connection any more.
            SOCKET late = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
            EXPECT_EQ(Did(ws::connect(late, Sa(name), sizeof name)), Fails(WSAECONNREFUSED));
            ws::closesocket(late);
        }
    }
}

// A socket handed over to another process (here: a copy of the descriptor)
// is not shut down by a closesocket nobody waits on.
TEST(WsClose, ClosesocketWithoutWaitersLeavesCopiesWorking) {
    WsStarted started;
    TcpPair tcp;
#if defined(_WIN32)
    WSAPROTOCOL_INFOW info;
    ASSERT_EQ(::WSADuplicateSocketW(tcp.client, ::GetCurrentProcessId(), &info), 0);
    HostSocket copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED);
    ASSERT_NE(copy, INVALID_SOCKET);
#else
    HostSocket copy = ::dup(static_cast<int>(tcp.client) - 1);
    ASSERT_GE(copy, 0);
#endif
    ASSERT_EQ(ws::closesocket(tcp.client), 0);
    tcp.client = INVALID_SOCKET;
#if defined(_WIN32)
    EXPECT_EQ(::send(copy, "x", 1, 0), 1);
#else
    EXPECT_EQ(::send(copy, "x", 1, MSG_NOSIGNAL), 1);
#endif
    EXPECT_TRUE(Readable(tcp.server));
    char c = 0;
    EXPECT_EQ(ws::recv(tcp.server, &c, 1, 0), 1);
    CloseHostSocket(copy);
}

#if !defined(_WIN32)
// Puts the descriptor opened under the number fd; fd.
int TakeOver(int fd, int opened) {
    if (opened != fd) {
        EXPECT_EQ(::dup2(opened, fd), fd);
        ::close(opened);
    }
    return fd;
}
#endif

// A socket the host's own call made, as the service's handle of it.
SOCKET AsServiceHandle(HostSocket h) {
#if defined(_WIN32)
    return h;
#else
    return static_cast<SOCKET>(h) + 1;  // descriptor plus one
#endif
}

// What each old handle answers after the final clean-up.
std::vector<Outcome> Answers(const std::vector<SOCKET>& handles) {
    std::vector<Outcome> out;
    char b[4];
    for (SOCKET s : handles) {
        out.push_back(Did(ws::send(s, "x", 1, 0)));
        out.push_back(Did(ws::recv(s, b, sizeof b, 0)));
        sockaddr_in a{};
        int len = sizeof a;
        out.push_back(Did(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len)));
        out.push_back(Did(ws::closesocket(s)));
    }
    return out;
}

TEST(WsClose, FinalCleanupClosesEverySocketOfOurs) {
    std::vector<SOCKET> ours;
    HostSocket theirs = kNoHostSocket;
    [[maybe_unused]] int file = -1;
    {
        WsStarted outer;
        {
            WsStarted inner;
            TcpPair tcp;
            ours = {tcp.listener, tcp.client, tcp.server, BoundUdp()};
            tcp.listener = tcp.client = tcp.server = INVALID_SOCKET;  // left open on purpose
            // A program's own socket, apart from the service's start-ups.
            theirs = OpenHostSocket(AF_INET, SOCK_DGRAM, 0);
            // Known to the service, but not its own.
            EXPECT_EQ(IntOption(AsServiceHandle(theirs), WS_SOL_SOCKET, WS_SO_TYPE), WS_SOCK_DGRAM);
#if !defined(_WIN32)  // a descriptor number can be taken over there
            // A socket of ours closed behind the service's back, its number
            // now a file's.
            SOCKET stolen = BoundUdp();
            int fd = static_cast<int>(stolen) - 1;
            ::close(fd);
            file = TakeOver(fd, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
#endif
        }
        // Not the last clean-up: everything still works.
        EXPECT_EQ(ws::send(ours[1], "x", 1, 0), 1);
        uint32_t on = 1;
        for (SOCKET s : ours) ws::ioctlsocket(s, WS_FIONBIO, &on);  // no wait below
    }
    ASSERT_EQ(ws::startup(0x0202), 0);
    std::vector<Outcome> expected(ours.size() * 4, Fails(WSAENOTSOCK));
    EXPECT_EQ(Answers(ours), expected);
    // Sockets the caller brought, and files, are the caller's.
    EXPECT_EQ(IntOption(AsServiceHandle(theirs), WS_SOL_SOCKET, WS_SO_TYPE), WS_SOCK_DGRAM);
#if !defined(_WIN32)
    EXPECT_NE(::fcntl(file, F_GETFD), -1);
    ::close(file);
#endif
    ws::cleanup();
    CloseHostSocket(theirs);
}

// Both need a descriptor number taken over on purpose, which handles on
// Windows do not allow.
#if !defined(_WIN32)
TEST(WsClose, AStaleHandleNeverReachesAFile) {
    WsStarted started;
    SOCKET s = BoundUdp();
    int fd = static_cast<int>(s) - 1;
    EXPECT_EQ(IntOption(s, WS_SOL_SOCKET, WS_SO_TYPE), WS_SOCK_DGRAM);  // facts kept
    ::close(fd);                                                        // behind the service's back
    ASSERT_EQ(TakeOver(fd, ::open("/dev/null", O_RDONLY | O_CLOEXEC)), fd);
    uint32_t on = 1;
    RunCases({
        {"closesocket", [&] { return Did(ws::closesocket(s)); }, Fails(WSAENOTSOCK)},
        {"FIONBIO", [&] { return Did(ws::ioctlsocket(s, WS_FIONBIO, &on)); }, Fails(WSAENOTSOCK)},
        {"shutdown", [&] { return Did(ws::shutdown(s, 2)); }, Fails(WSAENOTSOCK)},
        {"setsockopt", [&] { return Did(SetIntOption(s, WS_SOL_SOCKET, WS_SO_BROADCAST, 1)); },
         Fails(WSAENOTSOCK)},
    });
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);              // still open
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // and untouched
    ::close(fd);
}

// A descriptor closed behind the service's back and reused by another socket
// is that socket, with its own facts.
TEST(WsClose, AReusedDescriptorIsProbedAfresh) {
    WsStarted started;
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    uint32_t on = 1;
    ASSERT_EQ(ws::ioctlsocket(s, WS_FIONBIO, &on), 0);
    int fd = static_cast<int>(s) - 1;
    ::close(fd);
    ASSERT_EQ(TakeOver(fd, ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), fd);
    EXPECT_EQ(IntOption(s, WS_SOL_SOCKET, WS_SO_TYPE), WS_SOCK_DGRAM);
    // Blocking, as the new socket is: a receive with a time-out times out.
    uint32_t ms = 100;
    ASSERT_EQ(
        ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms),
        0);
    sockaddr_in a = LoopbackAddress();
    ASSERT_EQ(ws::bind(s, Sa(a), sizeof a), 0);
    char c;
    EXPECT_EQ(Did(ws::recv(s, &c, 1, 0)), Fails(WSAETIMEDOUT));
    ws::closesocket(s);
}
#endif

}  // namespace
}  // namespace qvt::testing
