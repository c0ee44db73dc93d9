// Start-up count, last error, handles and the error table.
#include <cerrno>
#include <thread>

#include "platform/errors.h"
#include "platform/errors_testing.h"
#include "platform/seams.h"
#include "platform/ws_testing.h"
#include "support/doubles.h"
#include "support/host_net.h"
#include "test_ws_helpers.h"

namespace qvt::testing {
namespace {

TEST(WsService, EveryCallBeforeStartupFailsWithNotInitialised) {
    // Had an earlier test left the service running, the calls below would get past the start-up
    // check, so the test stops here in that case.
    ASSERT_FALSE(ws::started());
    char buf[64];
    int len = sizeof buf;
    uint32_t arg = 1;
    WS_fd_set set{};
    sockaddr_in a = LoopbackAddress();
    // The calls run while the array is being built, in row order, so `failed` already holds each
    // outcome when the loop reports it by name.
    struct Case {
        const char* what;
        bool failed;
    } cases[] = {
        {"socket", ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0) == INVALID_SOCKET},
        {"bind", ws::bind(1, Sa(a), sizeof a) == SOCKET_ERROR},
        {"connect", ws::connect(1, Sa(a), sizeof a) == SOCKET_ERROR},
        {"send", ws::send(1, buf, 1, 0) == SOCKET_ERROR},
        {"recv", ws::recv(1, buf, 1, 0) == SOCKET_ERROR},
        {"select", ws::select(0, &set, nullptr, nullptr, nullptr) == SOCKET_ERROR},
        {"getsockopt", ws::getsockopt(1, WS_SOL_SOCKET, WS_SO_TYPE, buf, &len) == SOCKET_ERROR},
        {"ioctlsocket", ws::ioctlsocket(1, WS_FIONBIO, &arg) == SOCKET_ERROR},
        {"closesocket", ws::closesocket(1) == SOCKET_ERROR},
        {"gethostbyname", ws::gethostbyname("localhost") == nullptr},
        {"gethostbyaddr", ws::gethostbyaddr(buf, 4, WS_AF_INET) == nullptr},
        {"getservbyname", ws::getservbyname("echo", "udp") == nullptr},
        {"getprotobynumber", ws::getprotobynumber(17) == nullptr},
        {"gethostname", ws::gethostname(buf, sizeof buf) == SOCKET_ERROR},
        {"cleanup", ws::cleanup() == SOCKET_ERROR},
    };
    for (const Case& c : cases) {
        ws::setLastError(0);
        EXPECT_TRUE(c.failed) << c.what;
    }
    // Each call above left the code; check it after one of them.
    ws::setLastError(0);
    // The arguments are valid, so the missing start-up is the only reason for this call to fail.
    EXPECT_EQ(ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSANOTINITIALISED);
    // The pure conversions work at any time.
    EXPECT_EQ(ws::inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // The argument is in network byte order, hence htonl: the top byte 0x0A is printed first, as
    // 10.
    EXPECT_STREQ(ws::inet_ntoa(htonl(0x0A000001)), "10.0.0.1");
    // Handle 5 need not exist, since the test for membership only looks for the value in the set.
    WS_fd_set one = SetOf({5});
    EXPECT_TRUE(ws::fdIsSet(5, &one));
}

TEST(WsService, NotInitialisedIsSetByEachRefusedCall) {
    sockaddr_in a = LoopbackAddress();
    // One call each for sockets, name lookup and cleanup. The code is cleared every time, so it
    // must come from the call just made.
    for (int i = 0; i < 3; ++i) {
        ws::setLastError(0);
        switch (i) {
            case 0:
                // Handle 1 names no socket of this test. The start-up check has to come before the
                // handle check, or the code would be WSAENOTSOCK.
                ws::bind(1, Sa(a), sizeof a);
                break;
            case 1:
                ws::gethostbyname("localhost");
                break;
            default:
                ws::cleanup();
                break;
        }
        EXPECT_EQ(ws::lastError(), WSANOTINITIALISED) << i;
    }
}

TEST(WsService, StartupFaultIsReturnedAndLeavesTheServiceStopped) {
    seams::SocketFaults faults;
    // The fault is held by pointer, so it is declared outside the scope of its installation and
    // outlives it.
    faults.startupError = WSASYSNOTREADY;
    {
        SocketFaultsInstalled installed(&faults);
        // Startup hands its error back as the return value; the callers here do not fetch it with
        // lastError().
        EXPECT_EQ(ws::startup(0x0202), WSASYSNOTREADY);
        EXPECT_FALSE(ws::started());
    }
    // Leaving the scope took the fault away. The failed start was not counted, so one cleanup
    // balances this one.
    EXPECT_EQ(ws::startup(0x0202), 0);
    EXPECT_TRUE(ws::started());
    EXPECT_EQ(ws::cleanup(), 0);
}

TEST(WsService, VersionWithoutMajorIsNotSupported) {
    // The major version is in the low byte: 0x0202 is 2.2 and 0x0101 is 1.1, while zero has no
    // major version. The refused start needs no cleanup.
    EXPECT_EQ(ws::startup(0x0000), WSAVERNOTSUPPORTED);
    EXPECT_FALSE(ws::started());
    EXPECT_EQ(ws::startup(0x0101), 0);
    EXPECT_EQ(ws::cleanup(), 0);
}

// The count goes 1, 2, then 1 after the first cleanup, where sockets can still be made, then 0. A
// third cleanup has nothing to undo and fails.
TEST(WsService, StartupsAreCounted) {
    ASSERT_EQ(ws::startup(0x0202), 0);
    ASSERT_EQ(ws::startup(0x0202), 0);
    EXPECT_EQ(ws::cleanup(), 0);
    EXPECT_TRUE(ws::started());
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(ws::closesocket(s), 0);
    EXPECT_EQ(ws::cleanup(), 0);
    EXPECT_FALSE(ws::started());
    EXPECT_EQ(ws::cleanup(), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSANOTINITIALISED);
}

TEST(WsService, LastErrorIsPerThreadAndSurvivesSuccess) {
    WsStarted started;
    char b = 0;
    // This value belongs to no open socket, so the failure leaves WSAENOTSOCK as the code that
    // later successes must not touch.
    EXPECT_EQ(ws::send(0x7FFFF000u, &b, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    SOCKET s = BoundUdp();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);  // the successful calls left it
    // Starts at -1 so that the 0 checked below must have been written by the thread.
    int other = -1;
    // The new thread must find its own code at 0, not this thread's WSAENOTSOCK, and the WSAEINTR
    // it sets must not show up here.
    std::thread t([&] {
        other = ws::lastError();
        ws::setLastError(WSAEINTR);
    });
    t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    ws::closesocket(s);
}

TEST(WsService, HandlesAreNeverZeroNorAllOnes) {
    WsStarted started;
#if !defined(_WIN32)
    // With descriptor 0 free, the next socket takes it (handles are
    // descriptors plus one there).
    ASSERT_EQ(::close(0), 0);
#endif
    SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_NE(s, 0u);
#if !defined(_WIN32)
    // POSIX gives out the lowest free descriptor, here 0. Plus one that is handle 1, so a valid
    // socket never looks like a zero handle.
    EXPECT_EQ(s, 1u);
#endif
    sockaddr_in a = LoopbackAddress();
    // Binding shows that the socket on descriptor 0 works like any other.
    EXPECT_EQ(ws::bind(s, Sa(a), sizeof a), 0);
    EXPECT_EQ(ws::closesocket(s), 0);
    // With handles one above descriptors, 0 stands for descriptor -1 and 0x80000000 for
    // 0x7FFFFFFF, the largest int. Neither may reach an open file.
    for (SOCKET bad : {SOCKET{0}, INVALID_SOCKET, SOCKET{0x80000000u}}) {
        ws::setLastError(0);
        EXPECT_EQ(ws::closesocket(bad), SOCKET_ERROR);
        EXPECT_EQ(ws::lastError(), WSAENOTSOCK) << bad;
    }
}

TEST(WsService, CloseOfANonSocketHandleLeavesTheFileOpen) {
    WsStarted started;
    NonSocketHandle pipe;
    ASSERT_NE(pipe.handle, INVALID_SOCKET);
    // The handle is open but of the wrong kind, so that has to be found out before the close, or
    // the pipe would be lost.
    EXPECT_EQ(ws::closesocket(pipe.handle), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    uint32_t on = 1;
    // Were this passed on to the host, the pipe would turn non-blocking, which the last check
    // would notice.
    EXPECT_EQ(ws::ioctlsocket(pipe.handle, WS_FIONBIO, &on), SOCKET_ERROR);
    EXPECT_EQ(ws::lastError(), WSAENOTSOCK);
    EXPECT_TRUE(pipe.works());  // still open, still blocking
}

// Real calls that fail, each with the code a Winsock caller expects; the code
// is read right after the call that failed.
TEST(WsErrors, RealFailuresGiveTheirCodes) {
    WsStarted started;
    // Runs as soon as the tested call returns, before the row's closesocket calls can change the
    // last error. A call that succeeded gives 0, which matches no expected code.
    auto failCode = [](int result) { return result == SOCKET_ERROR ? ws::lastError() : 0; };
    struct Case {
        const char* what;
        int expected;
        // A row gets failCode as a plain function pointer. That works because neither failCode nor
        // the rows capture anything.
        int (*run)(int (*)(int));
    } cases[] = {
        {"connect to a closed loopback port", WSAECONNREFUSED,
         [](int (*code)(int)) {
             // TCP and UDP ports are separate, so holding the port with a datagram socket reserves
             // the number without making a TCP listener.
             SOCKET probe = BoundUdp();  // a port nobody listens on with TCP
             sockaddr_in a = NameOf(probe);
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             int c = code(ws::connect(s, Sa(a), sizeof a));
             ws::closesocket(s);
             ws::closesocket(probe);
             return c;
         }},
        {"datagram longer than UDP allows", WSAEMSGSIZE,
         [](int (*code)(int)) {
             // UDP over IPv4 carries at most 65507 bytes, so 70000 cannot be sent. The buffer is
             // static to keep it off the stack.
             static char big[70000];
             SOCKET s = BoundUdp();
             sockaddr_in a = NameOf(s);
             int c = code(ws::sendto(s, big, sizeof big, 0, Sa(a), sizeof a));
             ws::closesocket(s);
             return c;
         }},
        {"datagram longer than the receive buffer", WSAEMSGSIZE,
         [](int (*code)(int)) {
             SOCKET s = BoundUdp();
             sockaddr_in a = NameOf(s);
             // Ten bytes are queued for a buffer of four; the receive below has to report the cut
             // as an error, not return 4.
             ws::sendto(s, "0123456789", 10, 0, Sa(a), sizeof a);
             char four[4];
             int c = code(ws::recv(s, four, sizeof four, 0));
             ws::closesocket(s);
             return c;
         }},
        {"a file handle is no socket", WSAENOTSOCK,
         [](int (*code)(int)) {
             NonSocketHandle file;
             return code(ws::listen(file.handle, 1));
         }},
        {"a port bound twice", WSAEADDRINUSE,
         [](int (*code)(int)) {
             SOCKET first = BoundUdp();
             sockaddr_in a = NameOf(first);
             SOCKET second = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
             // Neither socket asked to share the port, so the second bind collides while the first
             // is still open.
             int c = code(ws::bind(second, Sa(a), sizeof a));
             ws::closesocket(second);
             ws::closesocket(first);
             return c;
         }},
        {"an address of no interface", WSAEADDRNOTAVAIL,
         [](int (*code)(int)) {
             sockaddr_in a = LoopbackAddress();
             a.sin_addr.s_addr = htonl(0xCB007101u);  // 203.0.113.1, documentation range
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
             int c = code(ws::bind(s, Sa(a), sizeof a));
             ws::closesocket(s);
             return c;
         }},
        {"receive on a stream never connected", WSAENOTCONN,
         [](int (*code)(int)) {
             SOCKET s = ws::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
             char buf[8];
             int c = code(ws::recv(s, buf, sizeof buf, 0));
             ws::closesocket(s);
             return c;
         }},
        {"listen on a datagram socket", WSAEOPNOTSUPP,
         [](int (*code)(int)) {
             SOCKET s = BoundUdp();
             int c = code(ws::listen(s, 1));
             ws::closesocket(s);
             return c;
         }},
        {"connect of a connected stream", WSAEISCONN,
         [](int (*code)(int)) {
             TcpPair pair;
             // The client is already connected to this very listener, so the address is good and
             // only the client's state is wrong.
             sockaddr_in a = NameOf(pair.listener);
             return code(ws::connect(pair.client, Sa(a), sizeof a));
         }},
        {"send after the socket's own shutdown", WSAESHUTDOWN,
         [](int (*code)(int)) {
             TcpPair pair;
             // Only the sending side is shut. The peer is still there, so the code must speak of
             // the shutdown and not of a lost connection.
             ws::shutdown(pair.client, SD_SEND);
             return code(ws::send(pair.client, "x", 1, 0));
         }},
        {"receive on an idle non-blocking socket", WSAEWOULDBLOCK,
         [](int (*code)(int)) {
             SOCKET s = BoundUdp();
             uint32_t on = 1;
             ws::ioctlsocket(s, WS_FIONBIO, &on);
             char buf[8];
             int c = code(ws::recv(s, buf, sizeof buf, 0));
             ws::closesocket(s);
             return c;
         }},
        {"receive time-out on a blocking socket", WSAETIMEDOUT,
         [](int (*code)(int)) {
             SOCKET s = BoundUdp();
             // Winsock takes this time-out as a 32-bit count of milliseconds, where POSIX hosts
             // use a timeval.
             const int32_t ms = 20;
             ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                            sizeof ms);
             char buf[8];
             int c = code(ws::recv(s, buf, sizeof buf, 0));
             ws::closesocket(s);
             return c;
         }},
        {"a family the host lacks", WSAEAFNOSUPPORT,
         [](int (*code)(int)) {
             SOCKET s = ws::socket(99, WS_SOCK_DGRAM, 0);
             // No socket was made, so there is nothing to close. Passing SOCKET_ERROR simply makes
             // the helper fetch the last error.
             return s == INVALID_SOCKET ? code(SOCKET_ERROR) : 0;
         }},
    };
    for (const Case& c : cases) {
        ws::setLastError(0);
        EXPECT_EQ(c.run(failCode), c.expected) << c.what;
    }
    // A host number without a Winsock meaning is not passed on as it is.
    EXPECT_EQ(errors::fromErrno(EISDIR), WSASYSCALLFAILURE);
}

// The second argument is an errno value. It matters only where the first code refers to it, so the
// other rows pass 0.
TEST(WsErrors, NameServiceCodes) {
    EXPECT_EQ(errors::fromHostError(HOST_NOT_FOUND, 0), WSAHOST_NOT_FOUND);
    EXPECT_EQ(errors::fromHostError(TRY_AGAIN, 0), WSATRY_AGAIN);
    EXPECT_EQ(errors::fromHostError(NO_RECOVERY, 0), WSANO_RECOVERY);
    EXPECT_EQ(errors::fromHostError(NO_DATA, 0), WSANO_DATA);
#if defined(NETDB_INTERNAL)  // a resolver that reports errno beside its own codes
    // Here the resolver's code only says that errno holds the reason, so ENOMEM decides the
    // result.
    EXPECT_EQ(errors::fromHostError(NETDB_INTERNAL, ENOMEM), WSAENOBUFS);
#endif
    EXPECT_EQ(errors::fromAddrInfo(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
    EXPECT_EQ(errors::fromAddrInfo(EAI_AGAIN, 0), WSATRY_AGAIN);
    EXPECT_EQ(errors::fromAddrInfo(EAI_FAIL, 0), WSANO_RECOVERY);
    EXPECT_EQ(errors::fromAddrInfo(EAI_SERVICE, 0), WSATYPE_NOT_FOUND);
    // The resolver's own memory code has a different result from ENOMEM in the errno table, which
    // becomes WSAENOBUFS above.
    EXPECT_EQ(errors::fromAddrInfo(EAI_MEMORY, 0), WSA_NOT_ENOUGH_MEMORY);
#if defined(EAI_SYSTEM)
    // EAI_SYSTEM likewise refers to errno, so the outcome is that of the plain errno translation.
    EXPECT_EQ(errors::fromAddrInfo(EAI_SYSTEM, ECONNREFUSED), WSAECONNREFUSED);
#endif
}

}  // namespace
}  // namespace qvt::testing
